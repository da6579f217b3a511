// xclip as the other program on a test's X display: it reads the CLIPBOARD
// selection as any client would, or owns it with a text of the test's.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veltor_test {

namespace detail {

struct Spawned {
    pid_t pid = -1;
    int in = -1;   // the child's standard input
    int out = -1;  // the child's standard output and error
};

// Starts xclip on `display` with `args` after "-selection clipboard".
inline Spawned spawn_xclip(const std::string& display, const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> all = {"xclip", "-selection", "clipboard"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::execvp("xclip", argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("cannot run xclip");
    }
    return {pid, in[1], out[0]};
}

enum class Read { Some, End, TimedOut };

// Appends what `fd` offers next to `text`, waiting until `until` at most.
inline Read read_some(int fd, std::string& text, std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return Read::TimedOut;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return Read::End;
    text.append(buf, static_cast<std::size_t>(n));
    return Read::Some;
}

// The window that owns the CLIPBOARD selection of `display` now.
inline xcb_window_t clipboard_owner(const std::string& display) {
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    xcb_window_t owner = XCB_NONE;
    const char name[] = "CLIPBOARD";
    auto* atom = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, sizeof name - 1, name), nullptr);
    if (atom != nullptr) {
        auto* reply = xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, atom->atom), nullptr);
        if (reply != nullptr) owner = reply->owner;
        std::free(reply);
    }
    std::free(atom);
    xcb_disconnect(conn);
    return owner;
}

inline int reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace detail

struct XclipOutput {
    int status = -1;  // xclip's exit status; -1 when it had to be killed
    std::string text;  // standard output and error
};

// `xclip -selection clipboard -o [-t target]` on `display`.
inline XclipOutput xclip_read(const std::string& display, const std::string& target = "",
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<std::string> args = {"-o"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    const detail::Spawned child = detail::spawn_xclip(display, args);
    ::close(child.in);
    XclipOutput result;
    const auto until = std::chrono::steady_clock::now() + limit;
    detail::Read read = detail::Read::Some;
    while (read == detail::Read::Some) read = detail::read_some(child.out, result.text, until);
    ::close(child.out);
    if (read == detail::Read::TimedOut) ::kill(child.pid, SIGKILL);
    result.status = detail::reap(child.pid);
    return result;
}

// xclip owning the CLIPBOARD selection with `text`, offered as `target`
// (UTF8_STRING and the other text forms when empty), until destroyed or until
// another program takes the selection.
class XclipOwner {
public:
    XclipOwner(const std::string& display, std::string_view text, const std::string& target = "") {
        std::vector<std::string> args = {"-i", "-quiet"};
        if (!target.empty()) args.insert(args.end(), {"-t", target});
        const xcb_window_t before = detail::clipboard_owner(display);
        child_ = detail::spawn_xclip(display, args);
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(child_.in, text.data() + at, text.size() - at);
            if (n <= 0) throw std::runtime_error("cannot feed xclip");
            at += static_cast<std::size_t>(n);
        }
        ::close(child_.in);
        // xclip announces that it waits for requests before its request for
        // the selection has reached the server: the server is asked instead.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (detail::clipboard_owner(display) == before) {
            if (std::chrono::steady_clock::now() > until) {
                stop();
                throw std::runtime_error("xclip did not take the selection");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~XclipOwner() { stop(); }
    XclipOwner(const XclipOwner&) = delete;
    XclipOwner& operator=(const XclipOwner&) = delete;

private:
    void stop() {
        if (child_.pid <= 0) return;
        ::kill(child_.pid, SIGKILL);
        detail::reap(child_.pid);
        ::close(child_.out);
        child_.pid = -1;
    }

    detail::Spawned child_;
};

}  // namespace veltor_test
