// The application bundle on this platform: the relocatable folder that the
// install step produces ("bin/veltora", the libraries it ships, its assets).
// An update replaces the folder as a whole: the package is unpacked beside
// it, checked, and swapped in with one rename, so the running copy is either
// untouched or entirely replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "veltor/error.hpp"

namespace veltor_desktop::update {

struct Bundle {
    std::filesystem::path root;     // the bundle folder
    std::filesystem::path program;  // relative to `root`
    std::vector<std::string> args;  // the running program's arguments, without its name
};

// What a package may unpack to. gzip turns a few megabytes of zeros, or of
// empty entries, into gigabytes or millions of files, so a package within
// the download limit could still fill the disk beside the bundle.
struct UnpackLimits {
    // Four times the largest package a download takes (256 MiB).
    std::uint64_t bytes = std::uint64_t{1} << 30;
    // Every entry counts, folders and links too; a bundle of the program,
    // its libraries and assets has a few thousand.
    std::size_t entries = 50'000;
};

// Where the program inside a bundle lives.
inline const std::filesystem::path kBundleProgram = std::filesystem::path("bin") / "veltora";

// The bundle of the running program, with the arguments it was started
// with: the folder two levels above the executable when the executable sits
// at "bin/veltora" inside it. A program run from anywhere else (a build
// tree) has no bundle to replace.
veltor::Result<Bundle> running_bundle();

// Replaces the bundle with the content of `package`, a gzip-compressed tar
// archive holding one top-level folder. Entries that would land outside the
// new folder (absolute paths, "..", links pointing out of it) and entries
// other than files, folders and links refuse the whole package, as does a
// package without an executable "bin/veltora" or one that unpacks to more
// than `limits` allow. On any failure the bundle is left as it was and
// nothing stays behind beside it.
veltor::Status install_bundle(const Bundle& bundle, std::span<const std::uint8_t> package,
                              const UnpackLimits& limits);

// Replaces this process with the bundle's program, given the same arguments
// and none of this process's open files beyond the standard streams.
// Returns only when that fails.
veltor::Error restart(const Bundle& bundle);

}  // namespace veltor_desktop::update
