// Where background jobs keep their logs.
#pragma once

#include <filesystem>

namespace veltor_agent::ctl {

// The folder "jobs" in the state directory.
std::filesystem::path jobs_dir();

}  // namespace veltor_agent::ctl
