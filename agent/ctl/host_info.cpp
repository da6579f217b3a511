// "ping" and "hello": where the agent is and who it is there.
#include <pwd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <chrono>
#include <limits>
#include <vector>

#include "ctl/commands.hpp"
#include "ctl/ops.hpp"
#include "ctl/paths.hpp"
#include "veltor/env.hpp"
#include "veltor/utf8.hpp"
#include "veltor_agent/host/host_status.hpp"

namespace veltor_agent::ctl {
namespace {

namespace asio = boost::asio;
namespace process = platform::process;

// The version "hello" reports: the application's, from the project's one
// version in the top CMakeLists.txt.
constexpr std::string_view kAgentVersion = VELTORA_VERSION;

// The system and processor the host program is built for.
#if defined(__linux__)
constexpr std::string_view kOs = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOs = "macos";
#else
#error "unknown operating system"
#endif
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
#error "unknown processor architecture"
#endif

std::uint64_t now_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The output of the program "hostname", trimmed; empty when it cannot be
// started or prints nothing.
asio::awaitable<std::string> hostname_program() {
    const auto executor = co_await asio::this_coro::executor;
    process::Child spawned;
    if (process::spawn(process::Command{"hostname", true, {}, {}, host_environment(), process::Stdio::null(),
                                        process::Stdio::pipe(), process::Stdio::null()},
                       spawned)) {
        co_return std::string();
    }
    RunningChild child(executor, std::move(spawned));
    auto output = std::make_shared<Capture>();
    auto readers = std::make_shared<ReadersDone>(executor, 1);
    asio::co_spawn(executor,
                   drain(asio::posix::stream_descriptor(executor, child.streams().out.release()), output, readers),
                   asio::detached);
    std::optional<process::ExitStatus> status;
    (void)co_await child.wait(status);  // its status does not matter
    // Like "exec": a child that keeps the output open is not waited for.
    co_await readers->wait(std::chrono::milliseconds(1500));
    co_return std::string(veltor::utf8::trim(output->render().text));
}

asio::awaitable<std::string> host_name() {
    auto running = hostname_program();
    if (auto name = co_await std::move(running); !name.empty()) co_return name;
    if (auto name = veltor::env::text("HOSTNAME")) co_return *name;
    if (auto name = veltor::env::text("COMPUTERNAME")) co_return *name;
    co_return std::string();
}

// The name of the account the host runs as, from the password database:
// a service or a desktop session may start the host without USER.
std::string account_name() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_name == nullptr) return {};
        return veltor::utf8::lossy(found->pw_name);
    }
}

std::string user_name() {
    if (auto name = veltor::env::text("USER")) return *name;
    if (auto name = veltor::env::text("LOGNAME")) return *name;
    if (auto name = veltor::env::text("USERNAME")) return *name;
    return account_name();
}

std::string working_dir() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return veltor::utf8::lossy(buffer.data());
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

asio::awaitable<Reply> ping(CtxRef, RequestRef) { co_return Json{{"ok", true}, {"t", now_ms()}}; }

asio::awaitable<Reply> hello(CtxRef ctx, RequestRef) {
    auto finding = host_name();
    const std::string hostname = co_await std::move(finding);
    co_return Json{{"version", kAgentVersion},
                   {"os", kOs},
                   {"arch", kArch},
                   {"hostname", hostname},
                   {"user", user_name()},
                   {"home", home()},
                   {"cwd", working_dir()},
                   {"agent", ctx->role.name},
                   {"scopes", ctx->role.scopes.names()},
                   {"device_id", host::current_device_id()}};
}

}  // namespace veltor_agent::ctl
