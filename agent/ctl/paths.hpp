// How the control channel turns an agent's path into the path the host acts
// on, and the guards around the home directory, the host's own state and the
// kernel's own files (proc, sys, devices).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ctl/reply.hpp"
#include "veltor_agent/platform/process.hpp"

namespace veltor_agent::ctl {

// The home directory as the control channel sees it: "HOME" when set and
// valid UTF-8 (even when empty), else "USERPROFILE" under the same rule,
// else ".".
std::string home();

// "~" and "~/" (or "~\") name the home directory; other relative paths are
// taken from it; absolute ones stay. No link, "." or ".." is resolved.
std::string resolve(std::string_view path);

// Joins with one "/" between, unless `base` is empty or ends in "/"; an
// absolute `rest` replaces `base`.
std::string join(std::string_view base, std::string_view rest);

// The path the kernel would reach: absolute, every symbolic link followed
// (the last component only when `follow_last`; a link whose target is missing
// is followed too), "." and ".." taken physically. The part that does not
// exist is appended with "." and ".." applied lexically.
std::string physical_path(std::string_view path, bool follow_last);

// Absolute, with "." and ".." applied lexically and repeated or trailing
// separators dropped.
std::string lexical_path(std::string_view path);

// True when `inner` equals `outer` or lies below it, comparing whole
// components of two normalised absolute paths.
bool within(std::string_view inner, std::string_view outer);

// The state directory's two forms (lexical and physical).
struct StateDir {
    std::string lexical;
    std::string physical;
};
StateDir state_dir_paths();

// Refuses, with "denied", a path that lies in the host's state directory
// (its secrets and the credentials store), compared both as written and
// with links followed. With `holders_too`, also a path that holds the state
// directory (moving or removing it would take the secrets along).
std::optional<veltor::Error> guard_state_dir(std::string_view resolved, bool follow_last, bool holders_too = false);

// The same for a descriptor the host has opened, and decided by what it is:
// refused when it lies in the state directory, is a device, or is on proc,
// sys, devpts or another of the kernel's own file systems (for a directory,
// also when any directory above it is), so that /proc/self, a process's
// fd/N, a link into them or /dev/fd/N are all one case.
std::optional<veltor::Error> guard_opened(int fd, std::string_view resolved);

// The refusal of the kernel's files, naming `resolved`.
veltor::Error kernel_refused(std::string_view resolved);

using platform::process::UniqueFd;

// `path` as the host reaches it, as a bare reference (nothing is opened yet,
// no driver runs), once `guard_opened` let it through. A path that passes
// through a magic link of /proc is refused too. A refusal names `named` when
// given, else `path`.
veltor::Result<UniqueFd> find_checked(std::string_view path, bool follow_last, std::string_view named = {});

// The same, then opened for real with `flags` (no O_CREAT): the file that
// was checked, whatever became of its path since.
veltor::Result<UniqueFd> open_checked(std::string_view path, int flags);

// The directory that holds the last component of `path`, checked like any
// descriptor, and that component's name (trailing separators kept): an entry
// is made, renamed or removed only through it. A refusal names `named` when
// given, else `path`.
struct Place {
    UniqueFd dir;
    std::string name;
};
veltor::Result<Place> place_of(std::string_view path, std::string_view named = {});

// Refuses the entry itself that `place` names, a link not followed, by what
// it is: a device node, or a mount of the kernel's files. An entry that
// cannot be looked up passes: the operation reports that itself.
std::optional<veltor::Error> guard_entry(const Place& place, std::string_view resolved);

// True when removing `resolved` must be refused: the root, anything shorter
// than 4 bytes, the home directory or any of its ancestors, compared as
// written, with "." and ".." applied, and with links followed.
bool removal_refused(std::string_view resolved, std::string_view home_dir);

// The directory part and the last component of a path, as the kernel splits
// them for rename and unlink: "a/b/" gives "a" and "b/", "b" gives "." and
// "b", "/b" gives "/" and "b".
std::pair<std::string, std::string> split_last(std::string_view path);

// `path` without its trailing separators ("/" stays "/").
std::string_view strip_trailing_separators(std::string_view path);

}  // namespace veltor_agent::ctl
