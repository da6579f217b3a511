// One host per state directory: two hosts sharing one identity knock each
// other off the signalling server and confuse every viewer.
#pragma once

#include <filesystem>

#include "veltor/error.hpp"

namespace veltor_agent {

// Held while this process uses a state directory; released when destroyed or
// when the process ends, however it ends.
class StateDirLock {
public:
    StateDirLock() = default;
    explicit StateDirLock(int fd) : fd_(fd) {}
    ~StateDirLock();
    StateDirLock(StateDirLock&& other) noexcept;
    StateDirLock& operator=(StateDirLock&& other) noexcept;
    StateDirLock(const StateDirLock&) = delete;
    StateDirLock& operator=(const StateDirLock&) = delete;

    // False when the directory could not hold a lock file (it is missing or
    // not writable); such a host runs unlocked, keeping nothing there either.
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Locks `dir` through its file "host.lock". An error when another process
// holds the lock; a lock that is not held when the file cannot be opened.
veltor::Result<StateDirLock> lock_state_dir(const std::filesystem::path& dir);

}  // namespace veltor_agent
