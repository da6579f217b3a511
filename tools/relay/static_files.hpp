// Maps HTTP request targets onto the files of the directory that the relay
// serves to browser viewers.
#pragma once

#include <filesystem>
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

// The Content-Type of a served file, chosen by its extension.
std::string_view content_type(const std::filesystem::path& file);

}  // namespace veltor_relay
