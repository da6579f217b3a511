// Where an open descriptor really is and what holds it, and a way to reach a
// file without opening it, so that the guards decide on the descriptor before
// any driver runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "veltor_agent/platform/process.hpp"

namespace veltor_agent::platform {

// std::nullopt when the system cannot tell (a descriptor that is not a file,
// a file removed since it was opened).
std::optional<std::string> opened_path(int fd);

// What holds an open descriptor, as far as the host's file guards care.
enum class Holder {
    ordinary,  // a file system of files
    kernel,    // proc, sys and the file systems mounted for them (cgroup, debugfs, tracefs...),
               // devpts, and the pipes, sockets and other kernel objects that /proc lends a name
    device,    // a character or block device, or devtmpfs, the file system of /dev
};

// What holds `fd` itself.
Holder holder_of(int fd);

// For a directory: the first holder that is not ordinary among the directory
// and every directory above it up to the root, so that whatever is mounted
// inside /proc, /sys or /dev counts as theirs.
Holder holder_of_tree(int dir_fd);

// A path looked up as a bare reference (O_PATH): nothing is opened for
// reading or writing, so no device or kernel file acts on it.
struct Lookup {
    process::UniqueFd ref;
    int error = 0;            // the system's, when `ref` is empty
    bool magic_link = false;  // the path passes through one of /proc's magic links
};

// Looks `path` up from `dir_fd` (AT_FDCWD for the current directory) as
// openat() would, but never through a magic link of /proc (a process's
// fd/N, root, cwd or exe, and /dev/fd/N that leads there): such a link
// jumps to wherever that process points, out of reach of any check on the
// path, and gives `magic_link`.
Lookup look_up(int dir_fd, const std::string& path, bool follow_last, bool directory = false);

// Opens for real the very file that the bare reference `ref` names, whatever
// became of its path since, with `flags` (without O_CREAT). -1 and errno on
// failure.
int reopen(int ref, int flags);

// Creates `name` in the directory `dir_fd` as a new file and opens it with
// `flags` (O_CREAT | O_EXCL is added: never an existing file, never through
// a link). -1 and errno on failure.
int create_in(int dir_fd, const std::string& name, int flags, mode_t mode);

// Sets the permission bits of the file that `ref` names.
int change_mode(int ref, mode_t mode);

}  // namespace veltor_agent::platform
