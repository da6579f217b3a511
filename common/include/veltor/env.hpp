// Reading the process environment.
#pragma once

#include <optional>
#include <string>

namespace veltor::env {

// An environment variable's value; nothing when it is unset or not valid UTF-8.
std::optional<std::string> text(const char* name);

// An environment variable's value as the process holds it, whatever its
// bytes; nothing when it is unset. For values handed on unchanged (paths,
// display names, switches for another program) and for telling apart a
// variable that is unset from one that is not text.
std::optional<std::string> bytes(const char* name);

}  // namespace veltor::env
