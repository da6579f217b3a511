#include "veltor/loggable.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "veltor/utf8.hpp"

namespace veltor {
namespace {

// Characters that could end a line, or change how one reads, in a log viewer.
bool needs_escape(char32_t code) {
    return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029;
}

}  // namespace

std::string loggable(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t code = 0;
        const std::size_t length = utf8::decode(text, i, &code);
        const std::size_t taken = length == 0 ? 1 : length;
        if (i + taken > limit) break;
        if (length == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
        } else if (code == '\\') {
            out += "\\\\";
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code < 0x80 && needs_escape(code)) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(code));
        } else if (needs_escape(code)) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
        } else {
            out.append(text.substr(i, length));
        }
        i += taken;
    }
    if (i < text.size()) {
        const std::size_t left_out = text.size() - i;
        out += fmt::format("... ({} more byte{})", left_out, left_out == 1 ? "" : "s");
    }
    return out;
}

}  // namespace veltor
