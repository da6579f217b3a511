// Reading the process environment.
#pragma once

#include <optional>
#include <string>

namespace veltor::env {

// An environment variable's value; nothing when it is unset or not valid UTF-8.
std::optional<std::string> text(const char* name);

}  // namespace veltor::env
