// The file operations: list, stat, read, write, rename and remove, each run
// whole on the blocking pool.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <vector>

#include "ctl/channel.hpp"
#include "ctl/ops.hpp"
#include "ctl/paths.hpp"
#include "platform/fd_path.hpp"
#include "veltor/crypto.hpp"
#include "veltor/utf8.hpp"
#include "veltor_agent/platform/process.hpp"

namespace veltor_agent::ctl {
namespace {

namespace asio = boost::asio;
using platform::process::UniqueFd;

constexpr std::size_t kMaxEntries = 5000;
constexpr std::uint64_t kMaxRead = 131072;

std::error_code last_error() { return {errno, std::system_category()}; }

std::uint64_t mtime_of(const struct stat& st) {
    return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::string shown(std::string_view path) { return veltor::utf8::lossy(path); }

// Opens without ever waiting: a pipe, terminal or device must not hold a
// worker. Only what the guards let through is opened at all.
constexpr int kNoWait = O_NONBLOCK | O_NOCTTY;

// Makes the missing directories above `path` one at a time, each inside a
// directory checked as it is, so that none is made in the kernel's files or
// the host's state whatever links or ".." the path holds.
std::optional<veltor::Error> make_parents(const std::string& path) {
    const std::string parent = split_last(path).first;
    auto dir = find_checked(path.starts_with('/') ? "/" : ".", /*follow_last=*/true);
    if (!dir) return std::move(dir).error();
    UniqueFd here = std::move(*dir);
    for (std::size_t start = 0; start < parent.size();) {
        const std::size_t end = std::min(parent.find('/', start), parent.size());
        const std::string name = parent.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        auto next = platform::look_up(here.get(), name, /*follow_last=*/true, /*directory=*/true);
        if (!next.ref && next.error == ENOENT) {
            if (auto refused = guard_opened(here.get(), path)) return refused;
            if (::mkdirat(here.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return io_fail(last_error());
            next = platform::look_up(here.get(), name, /*follow_last=*/true, /*directory=*/true);
        }
        if (next.magic_link) return kernel_refused(path);
        if (!next.ref) return io_fail({next.error, std::system_category()});
        here = std::move(next.ref);
    }
    return std::nullopt;
}

std::optional<std::string> link_target(int dir, const std::string& name) {
    std::vector<char> target(4096);
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    return std::string(target.data(), static_cast<std::size_t>(n));
}

// The place of an entry that an operation is about to change: a refusal
// ends the request before its record, any other failure is the operation's
// own and reported after it.
std::optional<veltor::Error> refused_place(const veltor::Result<Place>& place, std::string_view resolved) {
    if (!place) return place.error().code() == codes::kDenied ? std::optional(place.error()) : std::nullopt;
    return guard_entry(*place, resolved);
}

// Where a write would land, checked before the write is recorded: the file
// when it exists, else the folder it would be made in.
std::optional<veltor::Error> refused_write(const std::string& resolved) {
    auto existing = find_checked(resolved, /*follow_last=*/true);
    if (existing) return std::nullopt;
    if (existing.error().code() == codes::kDenied) return std::move(existing).error();
    if (existing.error().code() != codes::kNotFound) return std::nullopt;
    auto place = place_of(resolved);
    if (place || place.error().code() != codes::kDenied) return std::nullopt;
    return std::move(place).error();
}

// The nearest existing folder above `resolved`, checked before folders are
// made below it for a request: a refusal comes before the request's record.
std::optional<veltor::Error> refused_above(const std::string& resolved) {
    std::string dir = split_last(resolved).first;
    for (;;) {
        // Named by the path the agent gave, as every refusal is.
        auto found = find_checked(dir, /*follow_last=*/true, resolved);
        if (found) return std::nullopt;
        if (found.error().code() == codes::kDenied) return std::move(found).error();
        if (found.error().code() != codes::kNotFound) return std::nullopt;
        std::string above = split_last(dir).first;
        if (above == dir) return std::nullopt;
        dir = std::move(above);
    }
}

// Opens `resolved` for writing, creating it when missing: an existing file
// only once checked, a new one only inside a checked directory and never
// over something that appeared meanwhile. A link whose target is missing is
// followed one step at a time, each step checked again.
veltor::Result<UniqueFd> open_for_write(const std::string& resolved) {
    constexpr int kFlags = O_WRONLY | kNoWait;
    constexpr int kMaxHops = 40;
    std::string path = resolved;
    for (int hop = 0; hop < kMaxHops; ++hop) {
        auto existing = open_checked(path, kFlags);
        if (existing || existing.error().code() != codes::kNotFound) return existing;
        auto place = place_of(path);
        if (!place) return std::move(place).error();
        UniqueFd created(platform::create_in(place->dir.get(), place->name, kFlags, 0666));
        if (created) return created;
        if (errno != EEXIST) return io_fail(last_error());
        if (auto target = link_target(place->dir.get(), place->name)) path = join(split_last(path).first, *target);
    }
    return io_fail({ELOOP, std::system_category()});
}

// --- fs_list -------------------------------------------------------------

struct Listed {
    std::string name;
    std::string_view kind;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
};

Listed describe_entry(int dir, std::string name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {std::move(name), "unknown", 0, 0};
    std::string_view kind = "file";
    if (S_ISDIR(st.st_mode)) {
        kind = "dir";
    } else if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        kind = ::fstatat(dir, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode) ? "dir-link" : "link";
    }
    return {std::move(name), kind, static_cast<std::uint64_t>(st.st_size), mtime_of(st)};
}

Reply list_now(const Ctx&, const Request& request) {
    auto path = request.s("path");
    if (!path) return std::move(path).error();
    const std::string resolved = resolve(*path);
    if (auto refused = guard_state_dir(resolved, /*follow_last=*/true)) return std::move(*refused);
    auto opened = open_checked(resolved, O_RDONLY | O_DIRECTORY | kNoWait);
    if (!opened) return std::move(opened).error();
    DIR* dir = ::fdopendir(opened->get());
    if (dir == nullptr) return io_fail(last_error());
    opened->release();  // the stream owns it now
    std::vector<Listed> entries;
    bool truncated = false;
    std::error_code error;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) error = last_error();
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entries.size() == kMaxEntries) {
            truncated = true;
            break;
        }
        entries.push_back(describe_entry(::dirfd(dir), std::string(name)));
    }
    ::closedir(dir);
    if (error) return io_fail(error);

    std::stable_sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) {
        const bool a_dir = a.kind.starts_with("dir");
        const bool b_dir = b.kind.starts_with("dir");
        if (a_dir != b_dir) return a_dir;
        return a.name < b.name;  // byte order: std::char_traits<char> compares as unsigned
    });
    Json listed = Json::array();
    for (const auto& entry : entries) {
        listed.push_back(
            Json{{"name", shown(entry.name)}, {"kind", entry.kind}, {"size", entry.size}, {"mtime", entry.mtime}});
    }
    return Json{{"path", shown(resolved)}, {"entries", std::move(listed)}, {"truncated", truncated}};
}

// --- fs_stat -------------------------------------------------------------

Reply stat_now(const Ctx&, const Request& request) {
    auto path = request.s("path");
    if (!path) return std::move(path).error();
    const std::string resolved = resolve(*path);
    if (auto refused = guard_state_dir(resolved, /*follow_last=*/true)) return std::move(*refused);
    auto found = find_checked(resolved, /*follow_last=*/true);
    if (!found) {
        if (found.error().code() == codes::kNotFound) return Json{{"exists", false}, {"path", shown(resolved)}};
        return std::move(found).error();
    }
    struct stat st {};
    if (::fstat(found->get(), &st) != 0) return io_fail(last_error());
    return Json{{"exists", true},
                {"path", shown(resolved)},
                {"kind", S_ISDIR(st.st_mode) ? "dir" : "file"},
                {"size", static_cast<std::uint64_t>(st.st_size)},
                {"mtime", mtime_of(st)}};
}

// --- fs_read -------------------------------------------------------------

std::optional<veltor::Error> seek(int fd, std::uint64_t offset) {
    // An offset beyond off_t's range is the system's own invalid argument.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return io_fail(last_error());
    return std::nullopt;
}

Reply read_now(const Ctx&, const Request& request) {
    auto path = request.s("path");
    if (!path) return std::move(path).error();
    const std::string resolved = resolve(*path);
    const std::uint64_t offset = request.uint("offset").value_or(0);
    const std::uint64_t len = std::clamp<std::uint64_t>(request.uint("len").value_or(kMaxRead), 1, kMaxRead);
    if (auto refused = guard_state_dir(resolved, /*follow_last=*/true)) return std::move(*refused);

    auto opened = open_checked(resolved, O_RDONLY | kNoWait);
    if (!opened) return std::move(opened).error();
    const int fd = opened->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_fail(last_error());
    if (S_ISDIR(st.st_mode)) return fail(codes::kIsDir, shown(resolved) + " is a directory");
    if (auto failed = seek(fd, offset)) return std::move(*failed);

    std::vector<std::uint8_t> data(len);
    std::size_t n = 0;
    while (n < len) {
        const ssize_t got = ::read(fd, data.data() + n, len - n);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;  // a pipe or device with nothing to give now
            return io_fail(last_error());
        }
        n += static_cast<std::size_t>(got);
    }
    data.resize(n);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool eof = offset >= size || size - offset <= n;
    return Json{{"data", veltor::crypto::base64_encode(data)}, {"n", n}, {"size", size}, {"eof", eof}};
}

// --- fs_write ------------------------------------------------------------

std::optional<veltor::Error> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fail(last_error());  // a full disk or the file-size limit included
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

Reply write_now(const Ctx& ctx, const Request& request) {
    auto path = request.s("path");
    if (!path) return std::move(path).error();
    const std::string resolved = resolve(*path);
    auto text = request.s("data");
    if (!text) return std::move(text).error();
    const auto data = veltor::crypto::base64_decode(*text);
    if (!data) return fail(codes::kBadRequest, "'data' is not valid base64");
    const std::uint64_t offset = request.uint("offset").value_or(0);
    const bool truncate = request.flag("truncate").value_or(offset == 0);
    if (auto refused = guard_state_dir(resolved, /*follow_last=*/true)) return std::move(*refused);
    // Every write is recorded: an append or a patch in place changes a file
    // as much as a new content does; the windows of one upload are counted
    // into a few records. A refusal of the kernel's files comes before the
    // record, except where folders are made for the write: those are
    // recorded before they are made, and the place is checked after.
    const bool mkdirs = request.flag("mkdirs").value_or(false);
    if (auto refused = mkdirs ? refused_above(resolved) : refused_write(resolved)) return std::move(*refused);
    audit_write(ctx, resolved, offset);
    if (mkdirs) {
        if (auto failed = make_parents(resolved)) return std::move(*failed);
        if (auto refused = refused_write(resolved)) return std::move(*refused);
    }

    ignore_write_signals();
    auto opened = open_for_write(resolved);
    if (!opened) return std::move(opened).error();
    const int fd = opened->get();
    // Emptied only now, once the descriptor is known to be outside the
    // host's state and the kernel's files; O_TRUNC would have emptied it
    // before that check.
    struct stat st {};
    if (truncate && offset == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        return io_fail(last_error());
    }
    if (auto failed = seek(fd, offset)) return std::move(*failed);
    if (auto failed = write_all(fd, *data)) return std::move(*failed);
    return Json{{"written", data->size()}, {"path", shown(resolved)}};
}

// --- fs_rename -----------------------------------------------------------

// Permission bits as chmod takes them: 0755, 04777.
std::string octal(mode_t mode) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%#o", static_cast<unsigned>(mode));
    return text.data();
}

Reply rename_now(const Ctx& ctx, const Request& request) {
    auto from_text = request.s("from");
    if (!from_text) return std::move(from_text).error();
    const std::string from = resolve(*from_text);
    auto to_text = request.s("to");
    if (!to_text) return std::move(to_text).error();
    const std::string to = resolve(*to_text);
    const auto mode = request.uint("mode");
    for (const auto& path : {from, to}) {
        if (auto refused = guard_state_dir(path, /*follow_last=*/false, /*holders_too=*/true)) return std::move(*refused);
    }
    // Setting the mode follows a link at the destination: what it reaches
    // must be outside the state as well.
    if (mode) {
        if (auto refused = guard_state_dir(from, /*follow_last=*/true)) return std::move(*refused);
    }
    const auto permissions = static_cast<mode_t>(mode.value_or(0) & 07777);
    auto source = place_of(from);
    if (auto refused = refused_place(source, from)) return std::move(*refused);
    // The new mode is part of the record: a set-user-id bit is a change of
    // its own, whatever the rename does. Folders made for the rename are
    // recorded before they are made.
    const std::string record = "rename " + shown(from) + " -> " + shown(to) + (mode ? ", mode " + octal(permissions) : "");
    const bool mkdirs = request.flag("mkdirs").value_or(false);
    if (mkdirs) {
        if (auto refused = refused_above(to)) return std::move(*refused);
        audit(ctx, record);
        if (auto failed = make_parents(to)) return std::move(*failed);
    }
    auto destination = place_of(to);
    if (auto refused = refused_place(destination, to)) return std::move(*refused);
    if (!mkdirs) audit(ctx, record);
    if (!source) return std::move(source).error();
    if (!destination) return std::move(destination).error();
    if (::renameat(source->dir.get(), source->name.c_str(), destination->dir.get(), destination->name.c_str()) != 0) {
        return io_fail(last_error());
    }
    if (mode) {
        auto target = find_checked(to, /*follow_last=*/true);
        if (!target) return std::move(target).error();
        if (platform::change_mode(target->get(), permissions) != 0) return io_fail(last_error());
    }
    return Json{{"path", shown(to)}};
}

// --- fs_remove -----------------------------------------------------------

// Removes the directory `name` in `parent` and everything inside it, through
// descriptors, so that a link inside is removed and never followed, even
// one that appears while the removal runs. It never descends into the
// kernel's files mounted somewhere inside.
std::optional<veltor::Error> remove_tree(int parent_fd, const std::string& top_name, std::string_view resolved) {
    struct Level {
        DIR* dir = nullptr;
        std::string name;  // in the level above
    };
    const int top = ::openat(parent_fd, top_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) return io_fail(last_error());
    std::vector<Level> levels;
    if (DIR* dir = ::fdopendir(top)) {
        levels.push_back({dir, {}});
    } else {
        const auto error = last_error();
        ::close(top);
        return io_fail(error);
    }
    std::error_code error;
    bool refused = false;
    while (!levels.empty() && !error && !refused) {
        Level& level = levels.back();
        errno = 0;
        const dirent* entry = ::readdir(level.dir);
        if (entry == nullptr) {
            if (errno != 0) {
                error = last_error();
                break;
            }
            const std::string name = std::move(level.name);
            ::closedir(level.dir);
            levels.pop_back();
            if (!levels.empty() && ::unlinkat(::dirfd(levels.back().dir), name.c_str(), AT_REMOVEDIR) != 0) {
                error = last_error();
            }
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int parent = ::dirfd(level.dir);
        if (::unlinkat(parent, entry->d_name, 0) == 0) continue;
        if (errno != EISDIR) {
            error = last_error();
            break;
        }
        const int child = ::openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        refused = child >= 0 && platform::holder_of(child) != platform::Holder::ordinary;
        DIR* child_dir = child < 0 || refused ? nullptr : ::fdopendir(child);
        if (child_dir == nullptr) {
            error = last_error();
            if (child >= 0) ::close(child);
            break;
        }
        levels.push_back({child_dir, std::string(name)});
    }
    for (auto& level : levels) ::closedir(level.dir);
    if (refused) return kernel_refused(resolved);
    if (error) return io_fail(error);
    if (::unlinkat(parent_fd, top_name.c_str(), AT_REMOVEDIR) != 0) return io_fail(last_error());
    return std::nullopt;
}

Reply remove_now(const Ctx& ctx, const Request& request) {
    auto path = request.s("path");
    if (!path) return std::move(path).error();
    const std::string resolved = resolve(*path);
    const bool recursive = request.flag("recursive").value_or(false);
    if (removal_refused(resolved, home())) return fail(codes::kDenied, "refusing to delete " + shown(resolved));
    const std::string_view entry = strip_trailing_separators(resolved);
    if (auto refused = guard_state_dir(entry, /*follow_last=*/false, /*holders_too=*/true)) return std::move(*refused);
    // What the guards looked at is what goes: the entry itself, reached
    // through its parent's real path, so that a link named with a trailing
    // separator is removed as a link.
    auto place = place_of(physical_path(entry, /*follow_last=*/false), resolved);
    if (auto refused = refused_place(place, resolved)) return std::move(*refused);
    audit(ctx, "remove " + shown(resolved));
    if (!place) return std::move(place).error();

    const int dir = place->dir.get();
    const char* name = place->name.c_str();
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return io_fail(last_error());
    if (S_ISDIR(st.st_mode)) {
        if (recursive) {
            if (auto failed = remove_tree(dir, place->name, resolved)) return std::move(*failed);
        } else if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) {
            return io_fail(last_error());
        }
    } else if (::unlinkat(dir, name, 0) != 0) {
        return io_fail(last_error());
    }
    return Json{{"path", shown(resolved)}};
}

template <Reply (*Now)(const Ctx&, const Request&)>
asio::awaitable<Reply> on_pool(CtxRef ctx, RequestRef request) {
    auto running = on_blocking_pool(*ctx, [ctx, request] { return Now(*ctx, *request); });
    co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<Reply> fs_list(CtxRef ctx, RequestRef request) { return on_pool<&list_now>(ctx, request); }
asio::awaitable<Reply> fs_stat(CtxRef ctx, RequestRef request) { return on_pool<&stat_now>(ctx, request); }
asio::awaitable<Reply> fs_read(CtxRef ctx, RequestRef request) { return on_pool<&read_now>(ctx, request); }
asio::awaitable<Reply> fs_write(CtxRef ctx, RequestRef request) { return on_pool<&write_now>(ctx, request); }
asio::awaitable<Reply> fs_rename(CtxRef ctx, RequestRef request) { return on_pool<&rename_now>(ctx, request); }
asio::awaitable<Reply> fs_remove(CtxRef ctx, RequestRef request) { return on_pool<&remove_now>(ctx, request); }

}  // namespace veltor_agent::ctl
