// The names under which the host task and the headless host still reach the
// file, UTF-8 and environment helpers of common/ (veltor/fs.hpp,
// veltor/utf8.hpp, veltor/env.hpp) while their split lands. New code uses
// those headers directly.
#pragma once

#include <optional>
#include <string>

#include "veltor/env.hpp"
#include "veltor/fs.hpp"
#include "veltor/utf8.hpp"

namespace veltor_agent::files {

using veltor::fs::create_dirs;
using veltor::fs::lossy_text;
using veltor::fs::read;
using veltor::fs::write;

inline bool is_valid_utf8(std::string_view text) { return veltor::utf8::is_valid(text); }
inline std::string_view trim_unicode(std::string_view text) { return veltor::utf8::trim(text); }
inline std::optional<std::string> env_text(const char* name) { return veltor::env::text(name); }

}  // namespace veltor_agent::files
