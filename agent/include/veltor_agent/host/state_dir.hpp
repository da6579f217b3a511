// Where the host agent keeps its files.
#pragma once

#include <filesystem>

#include "veltor/error.hpp"

namespace veltor_agent {

// "HOME" when set and not empty, else "USERPROFILE" when set and not empty,
// else ".".
std::filesystem::path home_dir();

// "VELTORA_STATE_DIR" when set, not empty and valid UTF-8; else ".veltor" in
// home_dir(). Creates nothing.
std::filesystem::path state_dir();

// Creates the state directory `dir` (and its missing parents) for its owner
// alone: 0700 whatever the umask allows, since it holds the secrets, the
// activity log and the logs of agents' commands. A directory that exists
// keeps its mode: one given with VELTORA_STATE_DIR may be shared on purpose.
veltor::Status create_state_dir(const std::filesystem::path& dir);

}  // namespace veltor_agent
