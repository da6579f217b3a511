// "exec": one shell command, waited for with a time limit, its output kept
// as a bounded head and tail; and the preparation it shares with "spawn".
#include "ctl/exec.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <map>

#include "ctl/channel.hpp"
#include "ctl/commands.hpp"
#include "ctl/ops.hpp"
#include "ctl/paths.hpp"
#include "veltor/env.hpp"
#include "veltor/first_of.hpp"
#include "veltor/utf8.hpp"
#include "veltor_agent/access/command_filter.hpp"

namespace veltor_agent::ctl {
namespace {

namespace asio = boost::asio;
namespace process = platform::process;
using namespace std::chrono_literals;

// Variables that keep tools from waiting for a person: set in this order,
// after the host's own and before the request's "env".
constexpr std::pair<std::string_view, std::string_view> kFixedEnv[] = {
    {"TERM", "dumb"},
    {"NONINTERACTIVE", "1"},
    {"DEBIAN_FRONTEND", "noninteractive"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"PAGER", "cat"},
    {"GIT_PAGER", "cat"},
    {"HOMEBREW_NO_AUTO_UPDATE", "1"},
};

constexpr std::uint64_t kDefaultTimeout = 120;
constexpr std::uint64_t kMaxTimeout = 3600;
// How long a reply waits for the output readers once the command has ended:
// a background child may keep the pipes open for much longer.
constexpr auto kReaderGrace = 1500ms;

// Unicode white space as well as ASCII: an ideographic or no-break space
// is as empty a command as a tab.
bool is_blank(std::string_view text) { return veltor::utf8::trim(text).empty(); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> environment_for(const Request& request) {
    std::map<std::string, std::string> vars;
    for (const auto& line : host_environment()) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const auto& [name, value] : kFixedEnv) vars[std::string(name)] = value;
    if (const Json* env = request.object("env")) {
        // The object's own order is ascending by key.
        for (const auto& [name, value] : env->items()) {
            if (name.empty() || name.find('=') != std::string::npos || !value.is_string()) continue;
            vars[name] = value.get<std::string>();
        }
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// What ended the wait for an "exec" command first, in the order of the waits.
enum class Event : std::size_t { Exited, TimedOut, Cancelled };

asio::awaitable<void> write_stdin(asio::posix::stream_descriptor pipe, std::string text) {
    // Errors (a command that does not read its input) end the writer quietly.
    co_await asio::async_write(pipe, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

Json optional_number(const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); }

struct Started {
    process::Child child;
    std::chrono::steady_clock::time_point at;  // taken just before the start
};

}  // namespace

veltor::Result<Prepared> prepare(const Ctx& ctx, const Request& request) {
    auto command = request.s("command");
    if (!command) return std::move(command).error();
    if (is_blank(*command)) return fail(codes::kBadRequest, "'command' is empty");
    if (auto rule = command_filter::blocked(veltor::utf8::trim(*command), ctx.role.deny)) {
        audit_refusal(ctx, "BLOCKED (" + *rule + "): " + *command, "BLOCKED");
        return fail(codes::kDenied, "refused: " + *rule);
    }

    Prepared prepared;
    const auto shell = request.text("shell");
    if (shell && *shell != "login") {
        if (*shell == "sh") {
            prepared.program = "/bin/sh";
        } else {
            prepared.program = *shell;
            prepared.search_path = true;
        }
        prepared.args = {"-c"};
    } else if (const auto login = veltor::env::text("SHELL"); login && exists(*login)) {
        prepared.program = *login;
        prepared.args = {"-l", "-c"};
    } else {
        prepared.program = "/bin/sh";
        prepared.args = {"-c"};
    }
    prepared.args.push_back(*command);

    const auto cwd = request.text("cwd");
    prepared.cwd = cwd ? resolve(*cwd) : home();
    if (!is_directory(prepared.cwd)) {
        return fail(codes::kNotFound, "working directory does not exist: " + veltor::utf8::lossy(prepared.cwd));
    }
    prepared.env = environment_for(request);
    prepared.command = std::move(*command);
    return prepared;
}

std::uint64_t timeout_seconds(const Request& request) {
    return std::clamp<std::uint64_t>(request.uint("timeout_s").value_or(kDefaultTimeout), 1, kMaxTimeout);
}

process::Command command_for(const Prepared& prepared, process::Stdio in, process::Stdio out, process::Stdio err) {
    return process::Command{prepared.program, prepared.search_path, prepared.args, prepared.cwd, prepared.env,
                            in, out, err};
}

namespace {

// The steps of "exec" up to a started command, in one job of the blocking
// pool: they all touch the file system or wait for the system.
veltor::Result<Started> start_command(const Ctx& ctx, const Request& request) {
    auto prepared = prepare(ctx, request);
    if (!prepared) return std::move(prepared).error();
    const bool with_stdin = request.text("stdin").has_value();
    audit(ctx, "exec: " + prepared->command);
    ignore_write_signals();
    Started started;
    started.at = std::chrono::steady_clock::now();
    if (const auto error = process::spawn(
            command_for(*prepared, with_stdin ? process::Stdio::pipe() : process::Stdio::null(),
                        process::Stdio::pipe(), process::Stdio::pipe()),
            started.child)) {
        return fail(codes::kSpawn, "could not start the shell: " + os_error_text(error));
    }
    return started;
}

}  // namespace

asio::awaitable<Reply> exec(CtxRef ctx, RequestRef request) {
    const std::uint64_t timeout_s = timeout_seconds(*request);
    const auto stdin_text = request->text("stdin");
    auto starting = on_blocking_pool(*ctx, [ctx, request] { return start_command(*ctx, *request); });
    auto started_command = co_await std::move(starting);
    if (!started_command) co_return std::move(started_command).error();
    const auto started = started_command->at;

    const auto executor = co_await asio::this_coro::executor;
    RunningChild child(executor, std::move(started_command->child));
    if (stdin_text) {
        asio::co_spawn(executor,
                       write_stdin(asio::posix::stream_descriptor(executor, child.streams().in.release()), *stdin_text),
                       asio::detached);
    }
    auto out = std::make_shared<Capture>();
    auto err = std::make_shared<Capture>();
    auto readers = std::make_shared<ReadersDone>(executor, 2);
    asio::co_spawn(executor, drain(asio::posix::stream_descriptor(executor, child.streams().out.release()), out, readers),
                   asio::detached);
    asio::co_spawn(executor, drain(asio::posix::stream_descriptor(executor, child.streams().err.release()), err, readers),
                   asio::detached);

    // The first of: the command ends, its time is up, the session ends (its
    // cancel is set, or every sender is gone).
    asio::steady_timer deadline(executor, std::chrono::seconds(timeout_s));
    auto racing = veltor::first_of(child.pidfd().async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
                                   deadline.async_wait(asio::deferred), ctx->cancel.async_wait(asio::deferred));
    const auto first = static_cast<Event>(co_await std::move(racing));
    if (first != Event::Exited) child.kill_tree();
    std::optional<process::ExitStatus> status;
    const auto waited = co_await child.wait(status);
    if (first == Event::Cancelled) co_return fail(codes::kCancelled, "session ended while the command was running");
    if (waited) co_return fail(codes::kIo, os_error_text(waited));

    co_await readers->wait(kReaderGrace);
    const auto out_text = out->render();
    const auto err_text = err->render();
    co_return Json{{"exit_code", optional_number(status->code)},
                   {"signal", optional_number(status->signal)},
                   {"timed_out", first == Event::TimedOut},
                   {"stdout", out_text.text},
                   {"stderr", err_text.text},
                   {"truncated", out_text.truncated || err_text.truncated},
                   {"duration_ms", elapsed_ms(started)}};
}

}  // namespace veltor_agent::ctl
