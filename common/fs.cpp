#include "veltor/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "veltor/utf8.hpp"

namespace veltor::fs {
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

std::string lossy_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

veltor::Status create_dirs(const std::filesystem::path& dir, unsigned mode) {
    // The folder itself is made here, with its own mode; "a/b/" names "a/b".
    std::filesystem::path leaf = dir;
    if (!leaf.has_filename() && leaf.has_parent_path()) leaf = leaf.parent_path();
    std::error_code ec;
    if (leaf.has_parent_path()) std::filesystem::create_directories(leaf.parent_path(), ec);
    if (ec) return veltor::Error(ec.message()).context("cannot create directory " + lossy_text(dir));
    if (::mkdir(leaf.c_str(), mode) == 0) return {};
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(leaf.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_error("cannot create directory", dir, err == EEXIST ? ENOTDIR : err);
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

}  // namespace veltor::fs
