// Showing a folder in the desktop's file manager.
#pragma once

#include <filesystem>
#include <system_error>

namespace veltor_desktop::platform {

// Starts "xdg-open" with the folder as its only argument and returns without
// waiting for it; the error is the system's when it cannot be started.
std::error_code open_in_file_manager(const std::filesystem::path& folder);

}  // namespace veltor_desktop::platform
