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

// The regular file that `target` names below `root` (a canonical directory);
// a directory stands for its "index.html". A target that would leave `root` in
// any way (a ".." segment, plain or percent-encoded, or a symbolic link that
// points elsewhere) is refused rather than resolved.
StaticFile find_static_file(const std::filesystem::path& root, std::string_view target);

// The Content-Type of a served file, chosen by its extension.
std::string_view content_type(const std::filesystem::path& file);

}  // namespace veltor_relay
