// A real X server for tests: an Xvfb of the test's own on a random display number,
// and a small xcb client that paints known colours onto its screens and moves the pointer.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltor_test {

class Xvfb {
public:
    // One screen per entry ("1920x1080x24"), then further server arguments.
    //
    // The display number is a random one far above the numbers people and
    // other tools use: a server that lets Xvfb pick the lowest free number
    // races every other test starting at the same moment for the lock files a
    // killed server leaves behind, and two servers can end up sharing one
    // number. A number whose lock is held makes Xvfb exit, and we try another.
    explicit Xvfb(const std::vector<std::string>& screens, const std::vector<std::string>& extra = {}) {
        std::random_device random;
        std::uniform_int_distribution<int> numbers(1000, 50000);
        for (int attempt = 0; attempt < 20 && number_.empty(); ++attempt) {
            start(numbers(random), screens, extra);
        }
        if (number_.empty()) throw std::runtime_error("Xvfb did not start");
    }
    ~Xvfb() { kill(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // The DISPLAY value of one screen.
    std::string display(int screen = 0) const { return ":" + number_ + "." + std::to_string(screen); }
    pid_t pid() const { return pid_; }

    // Stops the server without ending it, as a server that hangs would be;
    // resume() lets it go on.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

    // Ends the server at once, as a crash would.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        remove_stale_lock();
        pid_ = -1;
    }

private:
    // Runs Xvfb on display `number`; number_ is left empty when it does not
    // come up (another server holds the number).
    void start(int number, const std::vector<std::string>& screens, const std::vector<std::string>& extra) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        std::vector<std::string> args = {"Xvfb", ":" + std::to_string(number), "-displayfd", std::to_string(fds[1]),
                                         "-nolisten", "tcp"};
        for (std::size_t i = 0; i < screens.size(); ++i) {
            args.insert(args.end(), {"-screen", std::to_string(i), screens[i]});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ == 0) {
            // The server goes with the test, even when the test crashes.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp("Xvfb", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot run Xvfb");
        }
        const std::string named = read_display_number(fds[0]);
        ::close(fds[0]);
        if (named != std::to_string(number)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return;
        }
        number_ = named;
    }

    // A killed server leaves its lock file and socket behind; the test clears
    // what its own server left rather than fill /tmp.
    void remove_stale_lock() const {
        if (number_.empty()) return;
        const std::string lock = "/tmp/.X" + number_ + "-lock";
        char text[32] = {};
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0 || std::atol(text) != static_cast<long>(pid_)) return;
        ::unlink(("/tmp/.X11-unix/X" + number_).c_str());
        ::unlink(lock.c_str());
    }

    static std::string read_display_number(int fd) {
        std::string text;
        pollfd p{fd, POLLIN, 0};
        while (text.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1) {
            char buf[32];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t end = text.find('\n');
        return end == std::string::npos ? std::string() : text.substr(0, end);
    }

    pid_t pid_ = -1;
    std::string number_;
};

// A test's own xcb connection to one screen of a display (":1.0").
class XClient {
public:
    explicit XClient(const std::string& display) {
        int screen_number = 0;
        conn_ = xcb_connect(display.c_str(), &screen_number);
        if (xcb_connection_has_error(conn_) != 0) {
            xcb_disconnect(conn_);
            throw std::runtime_error("cannot connect to " + display);
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
        for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
        screen_ = it.data;
        root_ = screen_->root;
    }
    ~XClient() { xcb_disconnect(conn_); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

protected:
    // Returns once the server has carried out every request sent before.
    void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    xcb_connection_t* conn_ = nullptr;
    const xcb_screen_t* screen_ = nullptr;
    xcb_window_t root_ = 0;
};

// Paints on the root window of one screen; every call returns once the server
// has carried it out.
class XPainter : private XClient {
public:
    explicit XPainter(const std::string& display) : XClient(display) {
        gc_ = xcb_generate_id(conn_);
        xcb_create_gc(conn_, gc_, root_, 0, nullptr);
    }

    // `rgb` as 0xRRGGBB.
    void fill(int x, int y, int width, int height, std::uint32_t rgb) {
        xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                   static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
        xcb_poly_fill_rectangle(conn_, root_, gc_, 1, &rect);
        sync();
    }

    void move_pointer(int x, int y) {
        xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                         static_cast<std::int16_t>(y));
        sync();
    }

private:
    xcb_gcontext_t gc_ = 0;
};

}  // namespace veltor_test
