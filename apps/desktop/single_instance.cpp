#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "veltor/env.hpp"
#include "veltor/json.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/platform/thread_name.hpp"

namespace veltor_desktop {
namespace {

namespace json = veltor::json;

std::shared_ptr<spdlog::logger> logger() { return veltor::log::get("veltor_desktop::instance"); }

// A stable hash (FNV-1a): the name must be the same for every build of the
// program, so that an updated copy still finds the running one.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// A later start's message is a few hundred bytes; anything past this is not ours.
constexpr std::size_t kMaxMessage = 64 * 1024;
// A connected start that sends nothing cannot hold the listener longer.
constexpr int kReadLimitMs = 2000;

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

enum class Connect { Connected, NoneRunning, Failed };

Connect connect_to(const sockaddr_un& addr, int& fd_out) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Connect::Failed;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        fd_out = fd;
        return Connect::Connected;
    }
    const int err = errno;
    ::close(fd);
    return (err == ENOENT || err == ECONNREFUSED) ? Connect::NoneRunning : Connect::Failed;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string hand_over_message(const std::vector<std::string>& args) {
    json::Value msg = json::Value::object();
    msg["args"] = args;
    std::error_code ec;
    msg["cwd"] = std::filesystem::current_path(ec).string();
    return json::dump_lossy(msg) + "\n";
}

// Reads one message until the sender closes or a line ends it; nothing when
// it is too large or too slow.
std::optional<std::string> read_message(int fd) {
    std::string text;
    char buf[4096];
    while (text.size() <= kMaxMessage) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kReadLimitMs) <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.back() == '\n') return text;
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path instance_socket_path(const std::filesystem::path& state_dir) {
    std::filesystem::path dir = "/tmp";
    if (auto runtime = veltor::env::bytes("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) dir = std::move(*runtime);
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(state_dir, ec);
    auto normal = (ec ? state_dir : absolute).lexically_normal();
    // "/a/b/" and "/a/b" are the same folder.
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    char name[64];
    std::snprintf(name, sizeof name, "veltora-%u-%016llx.sock", static_cast<unsigned>(::getuid()),
                  static_cast<unsigned long long>(fnv1a(normal.string())));
    return dir / name;
}

SingleInstance::SingleInstance(std::filesystem::path socket_path, const std::vector<std::string>& args,
                               OnSecondLaunch on_second_launch)
    : path_(std::move(socket_path)), on_second_launch_(std::move(on_second_launch)) {
    const auto addr = address_of(path_);
    if (!addr) {
        logger()->warn("single instance off: socket path too long: {}", path_.string());
        return;
    }
    // Two starts at the same moment must not both decide they are first and
    // remove each other's socket: the check and the bind happen under a lock.
    const std::string lock_path = path_.string() + ".lock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX);
    const auto unlock = [&] {
        if (lock_fd >= 0) ::close(lock_fd);
    };

    int fd = -1;
    switch (connect_to(*addr, fd)) {
        case Connect::Connected: {
            unlock();
            const bool sent = write_all(fd, hand_over_message(args));
            ::close(fd);
            if (sent) {
                role_ = Role::HandedOver;
                return;
            }
            logger()->warn("could not hand this start over to the running copy; starting anyway");
            return;
        }
        case Connect::Failed:
            unlock();
            logger()->warn("could not reach a running copy at {}: {}; starting anyway", path_.string(),
                           std::strerror(errno));
            return;
        case Connect::NoneRunning:
            break;
    }

    ::unlink(path_.c_str());  // left behind by a copy that did not end cleanly
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
        logger()->warn("single instance off: cannot listen at {}: {}", path_.string(), std::strerror(errno));
        unlock();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    unlock();
    role_ = Role::Primary;
    listener_ = std::thread([this] {
        veltor_agent::platform::name_this_thread("veltor-instance");
        listen_loop();
    });
}

SingleInstance::~SingleInstance() {
    if (listener_.joinable()) {
        const char byte = 0;
        (void)::write(wake_fds_[1], &byte, 1);
        listener_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    for (const int fd : wake_fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void SingleInstance::listen_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const auto text = read_message(fd);
        ::close(fd);
        std::vector<std::string> args;
        std::string cwd;
        if (text) {
            if (auto doc = json::parse(*text); doc && doc->value().is_object()) {
                const auto& v = doc->value();
                if (auto a = v.find("args"); a != v.end()) (void)json::Decoder<std::vector<std::string>>::read(*a, args);
                if (auto c = v.find("cwd"); c != v.end() && c->is_string()) cwd = c->get<std::string>();
            }
        }
        // Whatever the message said, someone started the program again and
        // expects to see it.
        logger()->info("another start handed over");
        on_second_launch_(std::move(args), std::move(cwd));
    }
}

}  // namespace veltor_desktop
