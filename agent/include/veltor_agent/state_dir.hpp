// Where the host agent keeps its files.
#pragma once

#include <filesystem>

namespace veltor_agent {

// "HOME" when set and not empty, else "USERPROFILE" when set and not empty,
// else ".".
std::filesystem::path home_dir();

// "VELTORA_STATE_DIR" when set, not empty and valid UTF-8; else ".veltor" in
// home_dir(). Creates nothing.
std::filesystem::path state_dir();

}  // namespace veltor_agent
