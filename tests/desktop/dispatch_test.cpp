#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <future>
#include <map>
#include <string_view>
#include <thread>

#include "state.hpp"
#include "veltor_agent/host/runtime.hpp"
#include "wire_fixture.hpp"

namespace veltor_desktop::commands {
namespace {

struct FakeShell final : Shell {
    int quits = 0;
    void show_main() override {}
    void quit(int code) override { quits += code == 0 ? 1 : 100; }
    void emit_event(std::string, Value) override {}
    void close_window(const std::string&) override {}
    void restart(std::function<void()>) override {}
};

// The registered rows, each handler that `handler` gives for its name put
// in place of the command's own.
std::vector<CommandSpec> with_handlers(const std::function<AnyHandler(std::string_view name)>& handler) {
    std::vector<CommandSpec> rows = registered_commands();
    for (CommandSpec& row : rows) {
        if (AnyHandler swapped = handler(row.name)) row.handler = std::move(swapped);
    }
    return rows;
}

// Every command's handler swapped for one that records what it was given.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<CommandSpec> handlers() {
        return with_handlers([this](std::string_view name) -> AnyHandler {
            if (name == "agent_create") {
                return typed<AgentCreateArgs>([this](const AgentCreateArgs& a, Context&, Respond reply) {
                    std::string scopes;
                    for (const auto& s : a.scopes) scopes += s + ";";
                    calls.push_back("agent_create " + a.name + " " + scopes + (a.unattended ? " unattended" : "") +
                                    (a.ttl ? " ttl=" + *a.ttl : " no-ttl"));
                    reply(Value("vxk1.x"));
                });
            }
            if (name == "set_sharing") {
                return typed<SwitchArgs>([this](const SwitchArgs& a, Context&, Respond reply) {
                    calls.push_back(std::string("set_sharing ") + (a.on ? "on" : "off"));
                    reply(Value(nullptr));
                });
            }
            if (name == "approval_info") {
                return typed<ApprovalInfoArgs>([this](const ApprovalInfoArgs& a, Context&, Respond reply) {
                    calls.push_back("approval_info " + std::to_string(a.id));
                    reply(Value(nullptr));
                });
            }
            if (name == "approval_answer") {
                return typed<ApprovalAnswerArgs>([this](const ApprovalAnswerArgs& a, Context&, Respond reply) {
                    calls.push_back("approval_answer " + std::to_string(a.id) + (a.allow ? " allow" : " deny"));
                    reply(Value(nullptr));
                });
            }
            return [this, what = std::string(name)](const std::any&, Context&, Respond reply) {
                calls.push_back(what);
                reply(Value(what));
            };
        });
    }
};

class DispatchTest : public testing::Test {
protected:
    veltor_agent::HostRuntime runtime{veltor_agent::HostRuntime::Options{.workers = 1}};
    FakeShell shell;
    AppState state{"123456789", Inner{}};
    Context ctx{state, shell, runtime};

    // Runs one invocation on `dispatcher` and waits for its answer.
    static Outcome call(const Dispatcher& dispatcher, Context& ctx, std::string_view name, std::string_view args) {
        std::promise<Outcome> answer;
        dispatcher.invoke(name, args, ctx, [&](Outcome o) { answer.set_value(std::move(o)); });
        return answer.get_future().get();
    }
};

// The argument records the page's suites check its bridge against decode
// into what each command is given.
TEST_F(DispatchTest, TheGoldenArgumentsOfThePageDecode) {
    std::vector<std::string> given;
    const auto note = [&given](std::string what, Respond& reply) {
        given.push_back(std::move(what));
        reply(Value(nullptr));
    };
    const auto on_off = [&note](std::string name) {
        return typed<SwitchArgs>([&note, name](const SwitchArgs& a, Context&, Respond reply) {
            note(name + (a.on ? " on" : " off"), reply);
        });
    };
    const std::map<std::string_view, AnyHandler> noted{
        {"set_sharing", on_off("set_sharing")},
        {"set_require_approval", on_off("set_require_approval")},
        {"set_autostart", on_off("set_autostart")},
        {"set_server_url",
         typed<ServerUrlArgs>([&note](const ServerUrlArgs& a, Context&, Respond reply) { note("url " + a.url, reply); })},
        {"agent_create", typed<AgentCreateArgs>([&note](const AgentCreateArgs& a, Context&, Respond reply) {
             std::string text =
                 a.name + (a.unattended ? " unattended" : " attended") + " ttl=" + a.ttl.value_or("none");
             for (const auto& scope : a.scopes) text += " " + scope;
             note(text, reply);
         })},
        {"agent_revoke", typed<AgentRevokeArgs>([&note](const AgentRevokeArgs& a, Context&, Respond reply) {
             note("revoke " + a.id, reply);
         })},
        {"open_permission_settings",
         typed<PaneArgs>([&note](const PaneArgs& a, Context&, Respond reply) { note("pane " + a.pane, reply); })},
        {"approval_info", typed<ApprovalInfoArgs>([&note](const ApprovalInfoArgs& a, Context&, Respond reply) {
             note("info " + std::to_string(a.id), reply);
         })},
        {"approval_answer", typed<ApprovalAnswerArgs>([&note](const ApprovalAnswerArgs& a, Context&, Respond reply) {
             note("answer " + std::to_string(a.id) + (a.allow ? " allow" : " deny"), reply);
         })},
    };
    const Dispatcher dispatcher(with_handlers([&noted](std::string_view name) -> AnyHandler {
        const auto found = noted.find(name);
        return found == noted.end() ? nullptr : found->second;
    }));
    const std::pair<const char*, const char*> cases[] = {
        {"set_sharing", "set_sharing on"},
        {"set_require_approval", "set_require_approval off"},
        {"set_autostart", "set_autostart on"},
        {"set_server_url", "url wss://relay.example.org/ws"},
        {"agent_create", "build-bot attended ttl=7d view exec"},
        {"agent_revoke", "revoke a1b2c3d4"},
        {"open_permission_settings", "pane screen"},
        {"approval_info", "info 3"},
        {"approval_answer", "answer 3 allow"},
    };
    for (const auto& [command, expected] : cases) {
        const std::string args = veltor_test::wire_fixture("shell/commands/" + std::string(command) + ".json");
        const std::size_t before = given.size();
        const Outcome outcome = call(dispatcher, ctx, command, args);
        if (!outcome.ok()) {
            ADD_FAILURE() << command << ": " << outcome.error().full();
            continue;
        }
        ASSERT_EQ(given.size(), before + 1) << command;
        EXPECT_EQ(given.back(), expected) << command;
    }
}

TEST_F(DispatchTest, MalformedCallsAreRejectedWithTheCommandAndKeyAndRunNothing) {
    Recorder rec;
    const Dispatcher dispatcher(rec.handlers());
    const struct {
        const char* name;
        const char* command;
        const char* args;
        const char* rejection;
    } cases[] = {
        {"capital_letter", "Host_info", "{}", "command Host_info not found"},
        {"trailing_blank", "host_info ", "{}", "command host_info  not found"},
        {"empty_name", "", "{}", "command  not found"},
        {"missing_key", "set_sharing", "{}", "invalid arguments for command set_sharing: missing field \"on\""},
        {"bool_as_text", "set_sharing", R"({"on": "true"})",
         "invalid arguments for command set_sharing: invalid type for \"on\": expected a boolean, found string"},
        {"bool_as_number", "set_require_approval", R"({"on": 1})",
         "invalid arguments for command set_require_approval: invalid type for \"on\": expected a boolean, found "
         "number 1"},
        {"args_not_an_object", "set_autostart", "true",
         "invalid arguments for command set_autostart: invalid type: expected an object, found boolean"},
        {"u32_negative", "approval_info", R"({"id": -1})",
         "invalid arguments for command approval_info: invalid type for \"id\": expected an integer from 0 to "
         "4294967295, found number -1"},
        {"u32_fraction", "approval_info", R"({"id": 1.5})",
         "invalid arguments for command approval_info: invalid type for \"id\": expected an integer from 0 to "
         "4294967295, found number 1.5"},
        {"u32_too_large", "approval_answer", R"({"id": 4294967296, "allow": true})",
         "invalid arguments for command approval_answer: invalid type for \"id\": expected an integer from 0 to "
         "4294967295, found number 4294967296"},
        {"second_key_missing", "approval_answer", R"({"id": 7})",
         "invalid arguments for command approval_answer: missing field \"allow\""},
        {"scopes_as_text", "agent_create", R"({"name": "bot", "scopes": "view", "unattended": false})",
         "invalid arguments for command agent_create: invalid type for \"scopes\": expected an array, each "
         "element a string, found string"},
        {"first_failing_key_wins", "agent_create", R"({"scopes": 5, "unattended": "no"})",
         "invalid arguments for command agent_create: missing field \"name\""},
        {"ttl_wrong_type", "agent_create", R"({"name": "bot", "scopes": [], "unattended": false, "ttl": 60})",
         "invalid arguments for command agent_create: invalid type for \"ttl\": expected a string or null, found "
         "number 60"},
        {"scope_not_a_string", "agent_create", R"({"name": "bot", "scopes": ["view", 1], "unattended": false})",
         "invalid arguments for command agent_create: invalid type for \"scopes\": expected an array, each "
         "element a string, found array"},
        {"id_as_number", "agent_revoke", R"({"id": 5})",
         "invalid arguments for command agent_revoke: invalid type for \"id\": expected a string, found "
         "number 5"},
        {"not_json", "set_server_url", "{url:", nullptr},
    };
    for (const auto& c : cases) {
        const Outcome outcome = call(dispatcher, ctx, c.command, c.args);
        ASSERT_FALSE(outcome.ok()) << c.name;
        if (c.rejection != nullptr) EXPECT_EQ(outcome.error().full(), c.rejection) << c.name;
        else EXPECT_TRUE(outcome.error().full().starts_with("invalid arguments for command set_server_url: "))
            << outcome.error().full();
    }
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(DispatchTest, WellFormedCallsDecodeEveryType) {
    Recorder rec;
    const Dispatcher dispatcher(rec.handlers());
    const struct {
        const char* command;
        const char* args;
        const char* seen;
    } cases[] = {
        {"set_sharing", R"({"on": false})", "set_sharing off"},
        {"set_sharing", R"({"on": true, "extra": "ignored"})", "set_sharing on"},
        {"approval_info", R"({"id": 4294967295})", "approval_info 4294967295"},
        {"approval_info", R"({"id": 0})", "approval_info 0"},
        {"approval_answer", R"({"allow": true, "id": 12})", "approval_answer 12 allow"},
        {"agent_create", R"({"name": "bot", "scopes": ["view", "exec"], "unattended": true})",
         "agent_create bot view;exec; unattended no-ttl"},
        {"agent_create", R"({"name": "bot", "scopes": [], "unattended": false, "ttl": null})",
         "agent_create bot  no-ttl"},
        {"agent_create", R"({"name": "bot", "scopes": ["files"], "unattended": false, "ttl": "7d"})",
         "agent_create bot files; ttl=7d"},
        // Commands without arguments ignore whatever is sent.
        {"host_info", "", "host_info"},
        {"regenerate_password", "[1, 2]", "regenerate_password"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = call(dispatcher, ctx, c.command, c.args);
        EXPECT_TRUE(outcome.ok()) << c.command << " " << c.args << ": " << outcome.error().full();
        ASSERT_FALSE(rec.calls.empty());
        EXPECT_EQ(rec.calls.back(), c.seen);
    }
}

TEST_F(DispatchTest, UpdateCommandsRunOnTheRuntimeAndTheRestOnTheCallingThread) {
    std::thread::id ran_on;
    const Dispatcher dispatcher(with_handlers([&ran_on](std::string_view) -> AnyHandler {
        return [&ran_on](const std::any&, Context&, Respond reply) {
            ran_on = std::this_thread::get_id();
            reply(Value(nullptr));
        };
    }));
    ASSERT_TRUE(call(dispatcher, ctx, "update_check", "").ok());
    EXPECT_NE(ran_on, std::this_thread::get_id());
    ASSERT_TRUE(call(dispatcher, ctx, "host_info", "").ok());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Each command's file registers its row; a file the link left out would
// leave the page's call without a command.
TEST_F(DispatchTest, EveryCommandOfThePageIsRegisteredOnceAndTheUpdatesRunAsTasks) {
    std::vector<std::string> names;
    std::vector<std::string> tasks;
    for (const CommandSpec& row : registered_commands()) {
        names.emplace_back(row.name);
        if (row.runs == Runs::Task) tasks.emplace_back(row.name);
    }
    std::sort(names.begin(), names.end());
    std::sort(tasks.begin(), tasks.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "agent_create", "agent_list", "agent_revoke", "approval_answer", "approval_info",
                         "host_info", "open_permission_settings", "open_received_folder", "quit_app",
                         "regenerate_password", "request_screen_permission", "set_autostart", "set_require_approval",
                         "set_server_url", "set_sharing", "update_check", "update_install"}));
    EXPECT_EQ(tasks, (std::vector<std::string>{"update_check", "update_install"}));
}

TEST_F(DispatchTest, BuiltCommandsActOnTheShell) {
    const Dispatcher dispatcher(registered_commands());
    const Outcome quit = call(dispatcher, ctx, "quit_app", "");
    ASSERT_TRUE(quit.ok());
    EXPECT_TRUE(quit.value().is_null());
    EXPECT_EQ(shell.quits, 1);
}

}  // namespace
}  // namespace veltor_desktop::commands
