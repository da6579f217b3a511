#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

namespace veltor_desktop::assets {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view extension(std::string_view key) {
    const std::size_t slash = key.rfind('/');
    const std::size_t dot = key.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return key.substr(dot + 1);
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string content_type(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"ico", "image/vnd.microsoft.icon"},
        {"webp", "image/webp"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"txt", "text/plain"},
        {"wasm", "application/wasm"},
    }};
    std::string ext(extension(key));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [name, type] : kTypes) {
        if (ext == name) return std::string(type);
    }
    return "application/octet-stream";
}

const Entry* Table::find(std::string_view key) const {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    return it == entries_.end() ? nullptr : &*it;
}

bool Table::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> Table::get(std::string_view key) const {
    const Entry* entry = find(key);
    if (entry == nullptr) return std::nullopt;
    std::string out(entry->size, '\0');
    std::size_t decoded = out.size();
    // An empty file still decompresses; the decoder wants a valid pointer.
    if (BrotliDecoderDecompress(entry->packed.size(), entry->packed.data(), &decoded,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != entry->size) {
        return std::nullopt;
    }
    return out;
}

std::optional<Served> Table::serve(std::string_view path) const {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::string decoded = percent_decode(path);
    std::string key = "/index.html";
    if (!decoded.empty()) {
        for (std::string candidate : {decoded, decoded + ".html", decoded + "/index.html"}) {
            if (contains(candidate)) {
                key = std::move(candidate);
                break;
            }
        }
    }
    auto bytes = get(key);
    if (!bytes) return std::nullopt;
    std::string type = content_type(key);
    return Served{std::move(key), std::move(*bytes), std::move(type)};
}

}  // namespace veltor_desktop::assets
