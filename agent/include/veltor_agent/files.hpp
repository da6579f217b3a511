// Small file helpers shared by the modules that keep state files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltor/error.hpp"

namespace veltor_agent::files {

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read(const std::filesystem::path& path);

bool is_valid_utf8(std::string_view text);

// Decodes the UTF-8 character starting at `text[i]` into `*code`; returns its
// length in bytes, or 0 when no valid sequence starts there.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t* code);

bool is_unicode_space(char32_t c);

// An environment variable's value; nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The bytes as UTF-8 text, each byte of an invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The path as UTF-8 text, invalid byte sequences replaced by U+FFFD.
std::string lossy_text(const std::filesystem::path& path);

// Creates the directory and its missing parents; an existing one is fine.
veltor::Status create_dirs(const std::filesystem::path& dir);

// Writes `content` as the whole file. A new file is created with `mode` (less
// the umask) from its first byte; an existing one is truncated and loses any
// permission bits outside `mode` before the new content lands.
veltor::Status write(const std::filesystem::path& path, std::string_view content, unsigned mode);

// Writes `content` to `temp` (created with `mode`), then renames it over
// `path`, so readers see either the old or the new content, never a mix.
veltor::Status replace(const std::filesystem::path& path, const std::filesystem::path& temp,
                       std::string_view content, unsigned mode);

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

}  // namespace veltor_agent::files
