// The command surface between the pages of the shell's windows and the
// shell: what a command receives and how it answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// One slot per command of the surface. A slot left empty answers the page
// with a failure that says the command is not available, never a success.
struct Handlers {
    Handler<NoArgs> host_info;
    Handler<NoArgs> agent_list;
    Handler<AgentCreateArgs> agent_create;
    Handler<AgentRevokeArgs> agent_revoke;
    Handler<SwitchArgs> set_sharing;
    Handler<ServerUrlArgs> set_server_url;
    Handler<NoArgs> regenerate_password;
    Handler<SwitchArgs> set_require_approval;
    Handler<SwitchArgs> set_autostart;
    Handler<NoArgs> open_received_folder;
    Handler<PaneArgs> open_permission_settings;
    Handler<NoArgs> request_screen_permission;
    Handler<ApprovalInfoArgs> approval_info;
    Handler<ApprovalAnswerArgs> approval_answer;
    // These two are started on the runtime by the dispatch and answer when
    // they end.
    Handler<NoArgs> update_check;
    Handler<NoArgs> update_install;
    Handler<NoArgs> quit_app;
};

// Fills the slots of every command built so far (commands/all.cpp).
void install_all(Handlers& handlers);

}  // namespace veltor_desktop::commands
