// The command surface between the pages of the shell's windows and the
// shell: what a command receives and how it answers.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "veltor/error.hpp"
#include "veltor/json.hpp"

namespace veltor_agent {
class HostRuntime;
}  // namespace veltor_agent

namespace veltor_desktop {
struct AppState;
class UpdateWatch;
}  // namespace veltor_desktop

namespace veltor_desktop::commands {

// Records reach the page with their keys in a fixed order, so results keep
// the order in which they were built.
using Value = nlohmann::ordered_json;

// A command's answer: its JSON result, or the plain failure text the page's
// promise is rejected with.
using Outcome = veltor::Result<Value>;

// Called exactly once, from any thread; the page side carries it over to
// the page's own thread.
using Respond = std::function<void(Outcome)>;

// What commands may reach of the windowing side. Every method is called on
// the main thread except emit_event, which may be called from any thread.
class Shell {
public:
    virtual ~Shell() = default;
    virtual void show_main() = 0;
    // Asks the event loop to end the process with `code`.
    virtual void quit(int code) = 0;
    // Sends an event to every page of the application.
    virtual void emit_event(std::string event, Value payload) = 0;
    // Destroys the window with this label at once, when it exists.
    virtual void close_window(const std::string& label) = 0;
    // Runs `start` on the main thread once every page has taken the events
    // sent before this call, so that a page shows the last of them before
    // the program replaces itself. From any thread.
    virtual void restart(std::function<void()> start) = 0;
};

struct Context {
    AppState& state;
    Shell& shell;
    // The host task and the commands that run as tasks share its threads.
    veltor_agent::HostRuntime& runtime;
    // The application's version, as the host status reports it.
    std::string version;
    // The program that start at login starts.
    std::filesystem::path executable;
    // The checks made while window "main" has no page; none in tests.
    UpdateWatch* update_watch = nullptr;
};

// ---- Arguments, as the page must send them --------------------------------

struct NoArgs {};
struct SwitchArgs {
    bool on = false;
};
struct AgentCreateArgs {
    std::string name;
    std::vector<std::string> scopes;
    bool unattended = false;
    std::optional<std::string> ttl;
};
struct AgentRevokeArgs {
    std::string id;
};
struct ServerUrlArgs {
    std::string url;
};
struct PaneArgs {
    std::string pane;
};
struct ApprovalInfoArgs {
    std::uint32_t id = 0;
};
struct ApprovalAnswerArgs {
    std::uint32_t id = 0;
    bool allow = false;
};

template <typename A>
using Handler = std::function<void(const A& args, Context& ctx, Respond reply)>;

// Where a command runs: on the thread that invokes it (the main thread), or
// as a task on the runtime, answering when it ends.
enum class Runs { Main, Task };

// A handler over arguments that `CommandSpec::decode` made; typed() makes one
// from a handler of the arguments' own record.
using AnyHandler = std::function<void(const std::any& args, Context& ctx, Respond reply)>;

template <typename A>
AnyHandler typed(Handler<A> handler) {
    return [handler = std::move(handler)](const std::any& args, Context& ctx, Respond reply) {
        handler(std::any_cast<const A&>(args), ctx, std::move(reply));
    };
}

// One command of the surface, in one row: its name, where it runs, how its
// arguments decode and what handles them.
struct CommandSpec {
    std::string_view name;
    Runs runs = Runs::Main;
    // The page's argument object as JSON text (empty counts as {}), decoded
    // strictly into the command's record; a failure names the command and
    // the key.
    std::function<veltor::Result<std::any>(std::string_view args_json)> decode;
    AnyHandler handler;
};

veltor::Error invalid_args(std::string_view command, const veltor::Error& why);

// The row of a command whose arguments are the record A with `fields` (a
// tuple of veltor::json field descriptors, in decoding order). A command
// without arguments (NoArgs) ignores whatever is sent.
template <typename A, typename Fields>
CommandSpec command(std::string_view name, Runs runs, Fields fields, Handler<A> handler) {
    auto decode = [name, fields](std::string_view args_json) -> veltor::Result<std::any> {
        if constexpr (std::is_same_v<A, NoArgs>) {
            return std::any(NoArgs{});
        } else {
            if (args_json.empty()) args_json = "{}";
            auto doc = veltor::json::parse(args_json);
            if (!doc) return invalid_args(name, doc.error());
            auto args = veltor::json::read_record(*doc, fields);
            if (!args) return invalid_args(name, args.error());
            return std::any(std::move(args).value());
        }
    };
    return CommandSpec{name, runs, std::move(decode), typed<A>(std::move(handler))};
}

// The fields of a command without arguments.
inline constexpr std::tuple<> kNoFields{};

// Each command's file registers its row once, at start-up:
//     const Registered registered{command<SwitchArgs>("set_sharing", ...)};
// The files are linked whole, so that every row is there.
struct Registered {
    explicit Registered(CommandSpec spec);
};

// Every registered command, in no particular order.
const std::vector<CommandSpec>& registered_commands();

}  // namespace veltor_desktop::commands
