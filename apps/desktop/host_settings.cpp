#include "host_settings.hpp"

#include "veltor/fs.hpp"
#include "veltor/utf8.hpp"

namespace veltor_desktop {

std::optional<std::string> adoptable_server_url(std::string_view requested, std::string_view in_effect) {
    const std::string_view url = veltor::utf8::trim(requested);
    if (!url.starts_with("ws://") && !url.starts_with("wss://")) return std::nullopt;
    if (url == in_effect) return std::nullopt;
    return std::string(url);
}

veltor::Status open_received_folder(const std::filesystem::path& folder, const FolderOpener& opener) {
    const std::string shown = veltor::fs::lossy_text(folder);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // An existing plain file in the way is reported as the system reports it.
    if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) return veltor::Error("could not create " + shown + ": " + ec.message());
    if (const std::error_code opened = opener(folder)) {
        return veltor::Error("could not open " + shown + ": " + opened.message());
    }
    return {};
}

}  // namespace veltor_desktop
