// Small file helpers shared by everything that keeps state files: whole-file
// reads and writes that report errors as values, with the file's mode set
// from its first byte.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltor/error.hpp"

namespace veltor::fs {

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read(const std::filesystem::path& path);

// The path as UTF-8 text, invalid byte sequences replaced by U+FFFD.
std::string lossy_text(const std::filesystem::path& path);

// Creates the directory and its missing parents; an existing one is fine
// and keeps its mode. The directory itself is created with `mode` (less the
// umask), its parents with 0777 (less the umask).
veltor::Status create_dirs(const std::filesystem::path& dir, unsigned mode = 0777);

// Writes `content` as the whole file. A new file is created with `mode` (less
// the umask) from its first byte; an existing one is truncated and loses any
// permission bits outside `mode` before the new content lands.
veltor::Status write(const std::filesystem::path& path, std::string_view content, unsigned mode);

// Writes `content` to `temp` (created with `mode`), then renames it over
// `path`, so readers see either the old or the new content, never a mix.
veltor::Status replace(const std::filesystem::path& path, const std::filesystem::path& temp,
                       std::string_view content, unsigned mode);

}  // namespace veltor::fs
