#include "state.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "veltor/fs.hpp"
#include "veltor_agent/host/host.hpp"

namespace veltor_desktop {
namespace {

namespace host = veltor_agent::host;

// Records what the state asks of the host task.
struct Spawns {
    std::vector<veltor_agent::HostSettings> started;
    int cancelled = 0;

    HostSpawner spawner() {
        return [this](veltor_agent::HostSettings args) {
            started.push_back(args);
            struct Task final : veltor_agent::HostTask {
                explicit Task(int& c) : cancelled(c) {}
                void cancel() override { ++cancelled; }
                int& cancelled;
            };
            return std::make_unique<Task>(cancelled);
        };
    }
};

struct CheckRecorder final : CheckItem {
    std::vector<bool> set;
    void set_checked(bool checked) override { set.push_back(checked); }
};

class StateTest : public testing::Test {
protected:
    veltor_test::TempDir dir;
    veltor_test::ScopedEnv state_env{"VELTORA_STATE_DIR", dir.path().string()};
    veltor_test::ScopedEnv server_env{"VELTORA_SERVER", std::nullopt};
    Spawns spawns;

    AppState make(Settings settings) {
        host::set_current_device_id("");
        return AppState("111222333", Inner{"PASSWORD", settings, nullptr, spawns.spawner()});
    }
};

TEST_F(StateTest, ServerUrlComesFromTheSettingThenTheEnvironmentThenTheDefault) {
    const struct {
        const char* name;
        std::optional<std::string> saved;
        std::optional<std::string> env;
        std::string expected;
    } cases[] = {
        {"default", std::nullopt, std::nullopt, "ws://127.0.0.1:8080/ws"},
        {"environment", std::nullopt, "wss://env/ws", "wss://env/ws"},
        {"empty_environment_is_a_value", std::nullopt, "", ""},
        {"saved_wins_over_environment", "wss://saved/ws", "wss://env/ws", "wss://saved/ws"},
        {"empty_saved_is_a_value", "", "wss://env/ws", ""},
    };
    for (const auto& c : cases) {
        veltor_test::ScopedEnv env("VELTORA_SERVER", c.env);
        Inner inner{"pw", Settings{c.saved, std::nullopt, std::nullopt}, nullptr, nullptr};
        EXPECT_EQ(inner.server_url(), c.expected) << c.name;
    }
}

TEST_F(StateTest, StartCancelsTheRunningTaskClearsTheFlagsAndPassesTheArguments) {
    AppState state = make(Settings{"ws://relay/ws", std::nullopt, std::nullopt});
    state.inner.start(state.id_in_use());
    ASSERT_EQ(spawns.started.size(), 1U);
    EXPECT_EQ(spawns.started[0].server_url, "ws://relay/ws");
    EXPECT_EQ(spawns.started[0].device_id, "111222333");
    EXPECT_EQ(spawns.started[0].password, "PASSWORD");

    // What a running task leaves behind while in an agent session.
    host::REGISTERED = true;
    host::IN_SESSION = true;
    host::set_agent_session("ci-bot");
    // The task renewed a taken identifier: the restart registers the new one.
    host::set_current_device_id("999888777");
    state.inner.start(state.id_in_use());
    EXPECT_EQ(spawns.cancelled, 1);
    ASSERT_EQ(spawns.started.size(), 2U);
    EXPECT_EQ(spawns.started[1].device_id, "999888777");
    EXPECT_FALSE(host::REGISTERED);
    EXPECT_FALSE(host::IN_SESSION);
    EXPECT_EQ(host::agent_session(), std::nullopt);
}

TEST_F(StateTest, SharingOffStartsNoTask) {
    AppState state = make(Settings{std::nullopt, false, std::nullopt});
    state.inner.start(state.id_in_use());
    EXPECT_TRUE(spawns.started.empty());
    EXPECT_EQ(state.inner.task, nullptr);
}

TEST_F(StateTest, ApplySharingSavesRestartsOrStopsAndSetsTheCheckItem) {
    AppState state = make(Settings{});
    auto check = std::make_shared<CheckRecorder>();
    state.toggle = check;
    state.inner.start(state.id_in_use());

    apply_sharing(state, false);
    EXPECT_EQ(spawns.cancelled, 1);
    EXPECT_EQ(spawns.started.size(), 1U);
    EXPECT_EQ(state.inner.task, nullptr);
    EXPECT_EQ(veltor::fs::read(dir.path() / "desktop.json").value(),
              "{\n  \"server_url\": null,\n  \"sharing\": false,\n  \"require_approval\": null\n}");

    apply_sharing(state, true);
    // Switching on while on still saves and restarts, dropping any session.
    apply_sharing(state, true);
    EXPECT_EQ(spawns.started.size(), 3U);
    EXPECT_EQ(spawns.cancelled, 2);
    EXPECT_EQ(check->set, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(load_settings(dir.path()).sharing, true);
}

}  // namespace
}  // namespace veltor_desktop
