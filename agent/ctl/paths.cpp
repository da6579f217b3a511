#include "ctl/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "platform/fd_path.hpp"
#include "veltor/env.hpp"
#include "veltor/utf8.hpp"
#include "veltor_agent/host/state_dir.hpp"

namespace veltor_agent::ctl {
namespace {

// A link chain longer than this is left as it is, as the kernel gives up
// with ELOOP at about the same length.
constexpr int kMaxLinks = 40;

std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) out.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string current_dir() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
        if (errno != ERANGE) return "/";
        buffer.resize(buffer.size() * 2);
    }
}

std::string absolute(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    return join(current_dir(), path);
}

void pop_component(std::string& path) {
    const std::size_t slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash);
}

std::string rooted(std::string path) { return path.empty() ? "/" : path; }

// Components as a path compares them when written: repeated separators,
// a trailing separator and "." do not count; ".." does.
std::vector<std::string> written_components(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') out.emplace_back("/");
    for (auto& part : split(path)) {
        if (part != ".") out.push_back(std::move(part));
    }
    return out;
}

bool begins_with(const std::vector<std::string>& whole, const std::vector<std::string>& start) {
    return start.size() <= whole.size() && std::equal(start.begin(), start.end(), whole.begin());
}

std::string state_refusal(std::string_view resolved) {
    return "access to the host's state directory is refused: " + veltor::utf8::lossy(resolved);
}

}  // namespace

std::string home() {
    if (auto value = veltor::env::text("HOME")) return *value;
    if (auto value = veltor::env::text("USERPROFILE")) return *value;
    return ".";
}

std::string join(std::string_view base, std::string_view rest) {
    if (!rest.empty() && rest.front() == '/') return std::string(rest);
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += rest;
    return out;
}

std::string resolve(std::string_view path) {
    const std::string home_dir = home();
    std::string taken;
    if (path == "~") {
        taken = home_dir;
    } else if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
        taken = join(home_dir, path.substr(2));
    } else {
        taken = std::string(path);
    }
    if (!taken.empty() && taken.front() == '/') return taken;
    return join(home_dir, taken);
}

std::string_view strip_trailing_separators(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

std::pair<std::string, std::string> split_last(std::string_view path) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return {".", std::string(path)};
    std::string name(path.substr(slash + 1));
    return {slash == 0 ? "/" : std::string(trimmed.substr(0, slash)), name.empty() ? "." : name};
}

std::string lexical_path(std::string_view path) {
    std::string out;
    for (const auto& part : split(absolute(path))) {
        if (part == ".") continue;
        if (part == "..") {
            pop_component(out);
        } else {
            out += '/';
            out += part;
        }
    }
    return rooted(std::move(out));
}

std::string physical_path(std::string_view path, bool follow_last) {
    const auto parts = split(absolute(path));
    std::deque<std::string> todo(parts.begin(), parts.end());
    std::string done;  // "" is the root
    int links = 0;
    bool missing = false;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            pop_component(done);
            continue;
        }
        std::string candidate = done + "/" + part;
        const bool last = todo.empty();
        if (missing || (last && !follow_last)) {
            done = std::move(candidate);
            continue;
        }
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            missing = true;  // from here on, the rest is taken as written
            done = std::move(candidate);
            continue;
        }
        if (!S_ISLNK(st.st_mode) || ++links > kMaxLinks) {
            done = std::move(candidate);
            continue;
        }
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            missing = true;
            done = std::move(candidate);
            continue;
        }
        const std::string_view link(target.data(), static_cast<std::size_t>(n));
        if (!link.empty() && link.front() == '/') done.clear();
        const auto link_parts = split(link);
        todo.insert(todo.begin(), link_parts.begin(), link_parts.end());
    }
    return rooted(std::move(done));
}

bool within(std::string_view inner, std::string_view outer) {
    if (outer == "/") return true;
    return inner == outer || (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

StateDir state_dir_paths() {
    const std::string dir = state_dir().native();
    return {lexical_path(dir), physical_path(dir, /*follow_last=*/true)};
}

std::optional<veltor::Error> guard_state_dir(std::string_view resolved, bool follow_last, bool holders_too) {
    const StateDir state = state_dir_paths();
    const std::string forms[] = {lexical_path(resolved), physical_path(resolved, follow_last)};
    for (const auto& form : forms) {
        for (const auto& dir : {state.lexical, state.physical}) {
            if (within(form, dir) || (holders_too && within(dir, form))) {
                return fail(codes::kDenied, state_refusal(resolved));
            }
        }
    }
    return std::nullopt;
}

veltor::Error kernel_refused(std::string_view resolved) {
    return fail(codes::kDenied, "access to /proc, /sys and devices is refused: " + veltor::utf8::lossy(resolved));
}

std::optional<veltor::Error> guard_opened(int fd, std::string_view resolved) {
    struct stat st {};
    const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    const auto holder = directory ? platform::holder_of_tree(fd) : platform::holder_of(fd);
    if (holder != platform::Holder::ordinary) return kernel_refused(resolved);
    const auto opened = platform::opened_path(fd);
    if (!opened) return std::nullopt;
    const StateDir state = state_dir_paths();
    if (within(*opened, state.lexical) || within(*opened, state.physical)) {
        return fail(codes::kDenied, state_refusal(resolved));
    }
    return std::nullopt;
}

veltor::Result<UniqueFd> find_checked(std::string_view path, bool follow_last, std::string_view named) {
    if (named.empty()) named = path;
    auto found = platform::look_up(AT_FDCWD, std::string(path), follow_last);
    if (found.magic_link) return kernel_refused(named);
    if (!found.ref) return io_fail({found.error, std::system_category()});
    if (auto refused = guard_opened(found.ref.get(), named)) return std::move(*refused);
    return std::move(found.ref);
}

veltor::Result<UniqueFd> open_checked(std::string_view path, int flags) {
    auto found = find_checked(path, /*follow_last=*/(flags & O_NOFOLLOW) == 0);
    if (!found) return std::move(found).error();
    UniqueFd fd(platform::reopen(found->get(), flags));
    if (!fd) return io_fail({errno, std::system_category()});
    return fd;
}

veltor::Result<Place> place_of(std::string_view path, std::string_view named) {
    auto [parent, name] = split_last(path);
    auto dir = find_checked(parent, /*follow_last=*/true, named.empty() ? path : named);
    if (!dir) return std::move(dir).error();
    return Place{std::move(*dir), std::move(name)};
}

std::optional<veltor::Error> guard_entry(const Place& place, std::string_view resolved) {
    const auto found = platform::look_up(place.dir.get(), place.name, /*follow_last=*/false);
    if (found.magic_link) return kernel_refused(resolved);
    if (!found.ref) return std::nullopt;
    return guard_opened(found.ref.get(), resolved);
}

bool removal_refused(std::string_view resolved, std::string_view home_dir) {
    // The rules on the text as written.
    if (resolved.size() < 4) return true;
    const auto path = written_components(resolved);
    const auto home_parts = written_components(home_dir);
    if (path.empty() || path == std::vector<std::string>{"/"}) return true;
    if (path == home_parts || begins_with(home_parts, path)) return true;

    // The same with ".." applied and with links followed, which the text
    // alone hides: "~/..", "~/../<user>" or a link to home name home or its
    // parents as well.
    const std::string target = std::string(strip_trailing_separators(resolved));
    const std::string forms[] = {lexical_path(target), physical_path(target, /*follow_last=*/false)};
    const std::string homes[] = {lexical_path(home_dir), physical_path(home_dir, /*follow_last=*/true)};
    for (const auto& form : forms) {
        if (form == "/") return true;
        for (const auto& home_form : homes) {
            if (within(home_form, form)) return true;
        }
    }
    return false;
}

}  // namespace veltor_agent::ctl
