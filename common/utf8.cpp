#include "veltor/utf8.hpp"

namespace veltor::utf8 {

std::size_t decode(std::string_view s, std::size_t i, char32_t* code) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead < 0x80) { *code = lead; return 1; }
    if ((lead & 0xe0) == 0xc0) { len = 2; cp = lead & 0x1f; min = 0x80; }
    else if ((lead & 0xf0) == 0xe0) { len = 3; cp = lead & 0x0f; min = 0x800; }
    else if ((lead & 0xf8) == 0xf0) { len = 4; cp = lead & 0x07; min = 0x10000; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    *code = cp;
    return len;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

bool is_valid(std::string_view text) {
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = decode(text, i, &cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = decode(text, i, &cp);
        out.push_back(len == 0 ? U'\ufffd' : cp);
        i += len == 0 ? 1 : len;
    }
    return out;
}

std::string lossy(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    char32_t cp = 0;
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t len = decode(raw, i, &cp);
        if (len == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(raw, i, len);
            i += len;
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    // Leading: decode forward while the characters are white space.
    char32_t cp = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t len = decode(text, start, &cp);
        if (len == 0 || !is_space(cp)) break;
        start += len;
    }
    text.remove_prefix(start);
    // Trailing: step back to the start of each sequence.
    while (!text.empty()) {
        std::size_t begin = text.size() - 1;
        while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xc0) == 0x80) --begin;
        const std::size_t len = decode(text, begin, &cp);
        if (len != text.size() - begin || !is_space(cp)) break;
        text.remove_suffix(len);
    }
    return text;
}

}  // namespace veltor::utf8
