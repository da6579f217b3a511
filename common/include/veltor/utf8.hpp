// UTF-8 text as the host meets it in files, environment variables and peer
// messages: checked, decoded, repaired and trimmed without a locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltor::utf8 {

bool is_valid(std::string_view text);

// Decodes the UTF-8 character starting at `text[i]` into `*code`; returns its
// length in bytes, or 0 when no valid sequence starts there.
std::size_t decode(std::string_view text, std::size_t i, char32_t* code);

// The text's characters in order, each byte of an invalid sequence as U+FFFD.
std::u32string code_points(std::string_view text);

// Unicode's White_Space property.
bool is_space(char32_t c);

// The bytes as UTF-8 text, each byte of an invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view trim(std::string_view text);

}  // namespace veltor::utf8
