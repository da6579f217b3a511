// The download folder, the limit on uploads and the names files are saved
// under.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

#include "veltor/crypto.hpp"
#include "veltor/env.hpp"
#include "veltor/fs.hpp"
#include "veltor/utf8.hpp"
#include "veltor_agent/host/state_dir.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_agent::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultMaxFileMb = 4096;
constexpr std::size_t kMaxNameChars = 180;
// Linux file systems take names of at most 255 bytes; a saved name may still
// gain "-" and 8 hex digits (longer than " (9999)") and ".part".
constexpr std::size_t kMaxNameBytes = 255 - 9 - 5;

std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        if (!part.empty() && part != ".") out.push_back(part.native());
    }
    return out;
}

// Characters that show nothing or turn the text around: a name holding them
// reads as something else than it is ("txt.exe" shown as "exe.txt").
bool invisible(char32_t c) {
    return (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0xfeff;
}

bool dropped_from_name(char32_t c) {
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f) || invisible(c)) return true;
    constexpr std::string_view kForbidden = "\"*:<>?|";
    return c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The names that Windows keeps for devices, whatever follows the first dot.
bool reserved_stem(std::string_view stem) {
    std::string upper(stem);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           std::isdigit(static_cast<unsigned char>(upper[3])) != 0;
}

// The first `chars` characters of UTF-8 text, and no more than `bytes` bytes.
std::string_view keep_first(std::string_view text, std::size_t chars, std::size_t bytes) {
    std::size_t end = 0;
    for (std::size_t kept = 0; end < text.size() && kept < chars; ++kept) {
        char32_t code = 0;
        const std::size_t length = std::max<std::size_t>(veltor::utf8::decode(text, end, &code), 1);
        if (end + length > bytes) break;
        end += length;
    }
    return text.substr(0, end);
}

bool queryable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool free_name(const fs::path& candidate) { return !queryable(candidate) && !queryable(part_path(candidate)); }

}  // namespace

fs::path download_dir() {
    if (auto dir = veltor::env::text("VELTORA_DOWNLOAD_DIR")) return fs::path(std::move(*dir));
    return home_dir() / "Downloads" / "Veltora";
}

std::string display_download_dir() {
    const fs::path dir = download_dir();
    const std::vector<std::string> dir_parts = components(dir);
    const std::vector<std::string> home_parts = components(home_dir());
    const bool inside = dir_parts.size() >= home_parts.size() &&
                        std::equal(home_parts.begin(), home_parts.end(), dir_parts.begin()) &&
                        dir.is_absolute() == home_dir().is_absolute();
    if (!inside) return veltor::fs::lossy_text(dir);
    fs::path rest;
    for (auto part = dir_parts.begin() + static_cast<std::ptrdiff_t>(home_parts.size()); part != dir_parts.end();
         ++part) {
        rest /= *part;
    }
    return rest.empty() ? "~" : "~/" + veltor::fs::lossy_text(rest);
}

std::uint64_t max_file_bytes() {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const auto text = veltor::env::text("VELTORA_MAX_FILE_MB");
    std::string_view digits = text ? std::string_view(*text) : std::string_view();
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t mb = 0;
    const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (!all_digits ||
        std::from_chars(digits.data(), digits.data() + digits.size(), mb).ec != std::errc()) {
        return kDefaultMaxFileMb * kMiB;
    }
    if (mb > std::numeric_limits<std::uint64_t>::max() / kMiB) return std::numeric_limits<std::uint64_t>::max();
    return mb * kMiB;
}

std::string sanitize_name(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);

    std::string kept;
    kept.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        char32_t code = 0;
        const std::size_t length = veltor::utf8::decode(name, i, &code);
        if (length == 0) {  // not UTF-8: the byte goes
            ++i;
            continue;
        }
        if (!dropped_from_name(code)) kept.append(name.substr(i, length));
        i += length;
    }

    std::string_view text = veltor::utf8::trim(kept);
    while (text.starts_with('.')) text.remove_prefix(1);
    while (text.ends_with('.') || text.ends_with(' ')) text.remove_suffix(1);
    std::string out(keep_first(text, kMaxNameChars, kMaxNameBytes));

    if (reserved_stem(std::string_view(out).substr(0, out.find('.')))) out.insert(0, "_");
    // A name that a command would take for an option.
    if (out.starts_with('-')) out.insert(0, "_");
    return out.empty() ? "file" : out;
}

fs::path part_path(const fs::path& path) {
    fs::path out = path;
    out += ".part";
    return out;
}

fs::path unique_path(const fs::path& dir, std::string_view name) {
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot != 0;
    const std::string stem(has_extension ? name.substr(0, dot) : name);
    const std::string extension(has_extension ? name.substr(dot) : std::string_view());

    if (const fs::path plain = dir / std::string(name); free_name(plain)) return plain;
    for (int n = 1; n <= 9999; ++n) {
        const fs::path numbered = dir / (stem + " (" + std::to_string(n) + ")" + extension);
        if (free_name(numbered)) return numbered;
    }
    return dir / (stem + "-" + veltor::crypto::random_hex(4) + extension);
}

std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

}  // namespace veltor_agent::sync
