// How the control channel turns an agent's path into the path the host acts
// on, and the guards around the home directory and the host's own state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ctl/reply.hpp"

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
std::optional<Fail> guard_state_dir(std::string_view resolved, bool follow_last, bool holders_too = false);

// The same for a path the host has opened: where the descriptor really is.
std::optional<Fail> guard_opened(int fd, std::string_view resolved);

// True when removing `resolved` must be refused: the root, anything shorter
// than 4 bytes, the home directory or any of its ancestors, compared as
// written, with "." and ".." applied, and with links followed.
bool removal_refused(std::string_view resolved, std::string_view home_dir);

// `path` without its trailing separators ("/" stays "/").
std::string_view strip_trailing_separators(std::string_view path);

}  // namespace veltor_agent::ctl
