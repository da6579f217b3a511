#include "veltor/env.hpp"

#include <cstdlib>

#include "veltor/utf8.hpp"

namespace veltor::env {

std::optional<std::string> text(const char* name) {
    std::optional<std::string> value = bytes(name);
    if (value && !utf8::is_valid(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> bytes(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace veltor::env
