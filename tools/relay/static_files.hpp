// Maps HTTP request targets onto the files of the directory that the relay
// serves to browser viewers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltor_relay {

enum class Lookup { found, missing, refused };

struct StaticFile {
    Lookup lookup = Lookup::missing;
    std::filesystem::path path;  // canonical; set when found
};

// The regular file below `root` (a canonical directory) that answers
// `target`, looked up the way the single-page viewer expects: the path as
// given, then with ".html" added, then its "index.html", and when none of
// them is a file, the root's "index.html", so that a reload of one of the
// page's own routes ("/session/123456789") loads the page. The root itself is
// its "index.html". A target that would leave `root` in any way (a ".."
// segment, plain or percent-encoded, or a symbolic link that points
// elsewhere) is refused rather than resolved. `missing` only when the root
// has no "index.html".
StaticFile find_static_file(const std::filesystem::path& root, std::string_view target);

// The name of the page's configuration file in the served directory.
inline constexpr std::string_view kPageConfig = "config.json";

// Whether `host` is a Host header's value that may go into an address as it
// is: a DNS name, an IPv4 address or a bracketed IPv6 address, then
// optionally ":" and a port.
bool is_plain_host(std::string_view host);

// The page's configuration `text` with "signalingUrl" set to this relay's
// WebSocket as `host` (the request's Host header) reaches it, so that a page
// served on any port signals through the relay that served it. Nothing when
// it stays as it is: the file sets a server of its own, is no JSON object,
// or `host` is not plain.
std::optional<std::string> config_for_host(std::string_view text, std::string_view host);

// The Content-Type of a served file, chosen by its extension.
std::string_view content_type(const std::filesystem::path& file);

}  // namespace veltor_relay
