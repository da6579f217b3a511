#include "veltor_agent/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace veltor_agent::files {
namespace {

veltor::Error os_error(std::string what, const std::filesystem::path& path, int err) {
    return veltor::Error(std::strerror(err)).context(what + " " + lossy_text(path));
}

veltor::Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return veltor::Error(std::strerror(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A new file is created with `mode` less the umask, like any other file of
// the process. An existing one loses the permission bits outside `mode`
// before any byte of the new content lands; it never gains any.
int open_for_write(const std::filesystem::path& path, unsigned mode) {
    // Bounded: only a file removed between the two opens sends us round again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (created >= 0 || errno != EEXIST) return created;
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return fd;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~mode) != 0 &&
            ::fchmod(fd, st.st_mode & 07777 & mode) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }
    errno = ENOENT;
    return -1;
}

}  // namespace

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t* code) {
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

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

std::optional<std::string> read(const std::filesystem::path& path) {
    // Plain POSIX reads: a stream reading a directory throws instead of
    // failing, and would hide a read error behind a short content.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[65536];
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return content;
}

bool is_valid_utf8(std::string_view text) {
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = decode_utf8(text, i, &cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string lossy_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string lossy_utf8(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    char32_t cp = 0;
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t len = decode_utf8(raw, i, &cp);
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

veltor::Status create_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return veltor::Error(ec.message()).context("cannot create directory " + lossy_text(dir));
    return {};
}

veltor::Status write(const std::filesystem::path& path, std::string_view content, unsigned mode) {
    const int fd = open_for_write(path, mode);
    if (fd < 0) return os_error("cannot open", path, errno);
    veltor::Status written = write_all(fd, content);
    if (::close(fd) != 0 && written.ok()) written = veltor::Error(std::strerror(errno));
    if (!written.ok()) return written.error().context("cannot write " + lossy_text(path));
    return {};
}

veltor::Status replace(const std::filesystem::path& path, const std::filesystem::path& temp,
                       std::string_view content, unsigned mode) {
    if (auto written = write(temp, content, mode); !written.ok()) return written;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return os_error("cannot replace", path, err);
    }
    return {};
}

std::string_view trim_unicode(std::string_view text) {
    // Leading: decode forward while the characters are white space.
    char32_t cp = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t len = decode_utf8(text, start, &cp);
        if (len == 0 || !is_unicode_space(cp)) break;
        start += len;
    }
    text.remove_prefix(start);
    // Trailing: step back to the start of each sequence.
    while (!text.empty()) {
        std::size_t begin = text.size() - 1;
        while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xc0) == 0x80) --begin;
        const std::size_t len = decode_utf8(text, begin, &cp);
        if (len != text.size() - begin || !is_unicode_space(cp)) break;
        text.remove_suffix(len);
    }
    return text;
}

}  // namespace veltor_agent::files
