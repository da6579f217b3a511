// The updater's settings compiled into the program: where the maker
// publishes its manifest and the key its packages are signed with.
#pragma once

#include "update/update.hpp"

namespace veltor_desktop::update {

// The maker's endpoint, the publishing key and the running version; the
// endpoint may still be replaced through VELTORA_UPDATE_ENDPOINT at each call.
Settings configured_settings();

}  // namespace veltor_desktop::update
