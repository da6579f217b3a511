#include "platform/fd_path.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

namespace veltor_agent::platform {
namespace {

using process::UniqueFd;

// The kernel's own objects shown as files: proc and sys with what is mounted
// for them, the terminals' devpts, and the file systems of pipes, sockets,
// namespaces and anonymous inodes, reachable only through /proc/<pid>/fd.
constexpr std::array<long, 18> kKernelFileSystems = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,      DEVPTS_SUPER_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC,    TRACEFS_MAGIC,    SECURITYFS_MAGIC,   BPF_FS_MAGIC,       PSTOREFS_MAGIC,
    EFIVARFS_MAGIC,   SELINUX_MAGIC,    SMACK_MAGIC,        BINFMTFS_MAGIC,     PIPEFS_MAGIC,
    SOCKFS_MAGIC,     ANON_INODE_FS_MAGIC, NSFS_MAGIC,
};

// devtmpfs reports the magic of tmpfs (or of ramfs), like /tmp; only the
// mount table names it. It has one instance, so one device number serves
// every place it is mounted.
std::vector<dev_t> devtmpfs_devices() {
    std::vector<dev_t> out;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // "<id> <parent> <major>:<minor> <root> <mount point> <options> ... - <type> <source> <options>"
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || !std::string_view(line).substr(dash + 3).starts_with("devtmpfs ")) continue;
        unsigned major_no = 0;
        unsigned minor_no = 0;
        if (std::sscanf(line.c_str(), "%*u %*u %u:%u", &major_no, &minor_no) == 2) {
            out.push_back(makedev(major_no, minor_no));
        }
    }
    return out;
}

bool on_devtmpfs(const struct stat& st, long type) {
    if (type != TMPFS_MAGIC && type != RAMFS_MAGIC) return false;
    const auto devices = devtmpfs_devices();
    return std::find(devices.begin(), devices.end(), st.st_dev) != devices.end();
}

long open_how(int dir_fd, const std::string& path, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    // A kernel older than openat2 (5.6): the plain lookup, checked by the
    // descriptors alone.
    if (fd < 0 && errno == ENOSYS) return ::openat(dir_fd, path.c_str(), flags | O_CLOEXEC, mode);
    return fd;
}

}  // namespace

std::optional<std::string> opened_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    const std::string_view path(buffer.data(), static_cast<std::size_t>(n));
    if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)")) return std::nullopt;
    return std::string(path);
}

Holder holder_of(int fd) {
    struct stat st {};
    struct statfs fs {};
    // What cannot be told is not trusted.
    if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0) return Holder::kernel;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return Holder::device;
    const long type = static_cast<long>(fs.f_type);
    if (std::find(kKernelFileSystems.begin(), kKernelFileSystems.end(), type) != kKernelFileSystems.end()) {
        return Holder::kernel;
    }
    if (on_devtmpfs(st, type)) return Holder::device;
    return Holder::ordinary;
}

Holder holder_of_tree(int dir_fd) {
    // Deeper than any path the kernel takes (4096 bytes, two per level).
    constexpr int kMaxDepth = 2048;
    UniqueFd above;
    int current = dir_fd;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (const Holder holder = holder_of(current); holder != Holder::ordinary) return holder;
        UniqueFd up(::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat here {};
        struct stat there {};
        // A directory that cannot be climbed hides nothing more than its own
        // holder: whatever is above it is reached through other paths.
        if (!up || ::fstat(current, &here) != 0 || ::fstat(up.get(), &there) != 0) return Holder::ordinary;
        if (here.st_dev == there.st_dev && here.st_ino == there.st_ino) return Holder::ordinary;  // the root
        above = std::move(up);
        current = above.get();
    }
    return Holder::ordinary;
}

Lookup look_up(int dir_fd, const std::string& path, bool follow_last, bool directory) {
    const int flags = O_PATH | (follow_last ? 0 : O_NOFOLLOW) | (directory ? O_DIRECTORY : 0);
    const long fd = open_how(dir_fd, path, flags, 0);
    if (fd >= 0) return {UniqueFd(static_cast<int>(fd)), 0, false};
    const int error = errno;
    if (error != ELOOP) return {UniqueFd(), error, false};
    // A chain of links too long, or a magic link: the plain lookup tells.
    const UniqueFd plain(::openat(dir_fd, path.c_str(), flags | O_CLOEXEC));
    return {UniqueFd(), ELOOP, plain || errno != ELOOP};
}

int reopen(int ref, int flags) {
    // The descriptor's own entry in /proc/self/fd names exactly its file.
    const std::string self = "/proc/self/fd/" + std::to_string(ref);
    return ::open(self.c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
}

int create_in(int dir_fd, const std::string& name, int flags, mode_t mode) {
    return static_cast<int>(open_how(dir_fd, name, flags | O_CREAT | O_EXCL, mode));
}

int change_mode(int ref, mode_t mode) {
    const std::string self = "/proc/self/fd/" + std::to_string(ref);
    return ::chmod(self.c_str(), mode);
}

}  // namespace veltor_agent::platform
