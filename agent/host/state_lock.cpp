#include "veltor_agent/host/state_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "veltor/fs.hpp"

namespace veltor_agent {

StateDirLock::~StateDirLock() {
    if (fd_ >= 0) ::close(fd_);
}

StateDirLock::StateDirLock(StateDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateDirLock& StateDirLock::operator=(StateDirLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

veltor::Result<StateDirLock> lock_state_dir(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / "host.lock";
    // An advisory lock on an open file: the kernel drops it with the process,
    // so a host that crashed never leaves the directory locked.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return StateDirLock{};
    StateDirLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            return veltor::Error("another Veltora host is already using the state directory " +
                                 veltor::fs::lossy_text(dir) +
                                 ": stop it first, or give this one a directory of its own with VELTORA_STATE_DIR");
        }
        return StateDirLock{};  // a file system without locks: run as before
    }
    return lock;
}

}  // namespace veltor_agent
