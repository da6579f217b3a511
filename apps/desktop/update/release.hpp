// What sets one release of the program apart: its version and the key that
// signs its updates. The shipped program takes both from its build
// (release.cpp); a test build of the shell links its own definitions in
// their place.
#pragma once

#include <string>

namespace veltor_desktop::release {

// The running program's version, a Semantic Version.
std::string version();

// Base64 of the minisign public key file that update packages must be
// signed with.
std::string update_public_key();

}  // namespace veltor_desktop::release
