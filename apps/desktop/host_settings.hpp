// Rules of the hosting settings that the page changes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "veltor/error.hpp"

namespace veltor_desktop {

// The signalling address to adopt when the page asks for `requested` while
// `in_effect` is used: the request without surrounding white space when it
// begins with "ws://" or "wss://" (lower case only) and differs from the
// address in effect; nothing when the request is ignored or changes nothing.
std::optional<std::string> adoptable_server_url(std::string_view requested, std::string_view in_effect);

using FolderOpener = std::function<std::error_code(const std::filesystem::path&)>;

// Creates `folder` with its missing parents and shows it with `opener`,
// without waiting. Fails with "could not create <folder>: <error>" or
// "could not open <folder>: <error>"; a folder created before a failed open
// stays.
veltor::Status open_received_folder(const std::filesystem::path& folder, const FolderOpener& opener);

}  // namespace veltor_desktop
