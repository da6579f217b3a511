// The update commands as the page reaches them: through the dispatch, as
// tasks on the shared runtime, so a stalled update server holds up nothing
// else.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "commands/dispatch.hpp"
#include "state.hpp"
#include "update_fixture.hpp"
#include "veltor_agent/host/runtime.hpp"

namespace veltor_desktop::commands {
namespace {

using veltor_update_test::UpdateServer;
using veltor_update_test::json;

struct FakeShell final : Shell {
    void show_main() override {}
    void quit(int) override {}
    void emit_event(std::string, Value) override {}
    void close_window(const std::string&) override {}
    void restart(std::function<void()>) override {}
};

// One answer, which may come from a runtime thread after the test has moved on.
struct Answer {
    std::promise<Outcome> promise;
    std::future<Outcome> future = promise.get_future();
};

class UpdateCommandTest : public testing::Test {
protected:
    std::shared_ptr<Answer> invoke(std::string_view command) {
        auto answer = std::make_shared<Answer>();
        dispatcher.invoke(command, "", ctx, [answer](Outcome o) { answer->promise.set_value(std::move(o)); });
        return answer;
    }
    static std::string text_of(Outcome outcome) {
        return outcome ? outcome->dump(-1, ' ', false, Value::error_handler_t::replace) : "error: " + outcome.error().full();
    }

    UpdateServer server;
    FakeShell shell;
    AppState state{"123456789", Inner{}};
    Dispatcher dispatcher{registered_commands()};
    // One worker: a check that blocked its thread would hold up the next.
    veltor_agent::HostRuntime runtime{veltor_agent::HostRuntime::Options{.workers = 1}};
    Context ctx{state, shell, runtime};
};

TEST_F(UpdateCommandTest, CheckAnswersTheOfferOrNullFromTheEndpointInTheEnvironment) {
    veltor_test::ScopedEnv env("VELTORA_UPDATE_ENDPOINT", server.url("/updates/latest.json"));
    server.route("/updates/latest.json", {{"status", 204}});
    EXPECT_EQ(text_of(invoke("update_check")->future.get()), "null");
    server.manifest({{"version", "0.2.0"}, {"notes", "New"}, {"url", "https://x/p"}, {"signature", "s"}});
    const Outcome offer = invoke("update_check")->future.get();
    ASSERT_TRUE(offer) << offer.error().full();
    EXPECT_EQ(*offer, (Value{{"version", "0.2.0"}, {"currentVersion", "0.1.1"}, {"notes", "New"}}));
}

TEST_F(UpdateCommandTest, FailuresReachThePageAsPlainTexts) {
    {
        veltor_test::ScopedEnv env("VELTORA_UPDATE_ENDPOINT", "http://localhost/updates/latest.json");
        EXPECT_EQ(text_of(invoke("update_check")->future.get()),
                  "error: The configured updater endpoint must use a secure protocol like `https`.");
    }
    // A program in the build tree has no bundle folder to replace.
    veltor_test::ScopedEnv env("VELTORA_UPDATE_ENDPOINT", server.url("/updates/latest.json"));
    server.route("/updates/latest.json", {{"status", 204}});
    EXPECT_EQ(text_of(invoke("update_install")->future.get()),
              "error: Failed to determine updater package extract path.");
}

TEST_F(UpdateCommandTest, AStalledCheckHoldsUpNeitherTheDispatchNorTheRuntime) {
    veltor_test::ScopedEnv env("VELTORA_UPDATE_ENDPOINT", server.url("/updates/latest.json"));
    server.route("/updates/latest.json", {{"mode", "stall"}});
    const auto stalled = invoke("update_check");
    // The request has reached the server, which keeps it waiting.
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    server.route("/updates/latest.json", {{"status", 204}});
    EXPECT_EQ(text_of(invoke("update_check")->future.get()), "null");
    EXPECT_EQ(stalled->future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

}  // namespace
}  // namespace veltor_desktop::commands
