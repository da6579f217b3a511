#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ctl/jobs.hpp"
#include "ctl_harness.hpp"
#include "process_probe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MatchesRegex;
using veltor_test::CtlHarness;
using veltor_test::Json;

Json call(CtlHarness& ctl, const char* op, Json request = Json::object()) {
    request["op"] = op;
    return ctl.call(request);
}

// Waits until job `job` has exited and returns its "job" reply.
Json wait_exited(CtlHarness& ctl, std::uint64_t job) {
    Json reply;
    for (int i = 0; i < 250; ++i) {
        reply = call(ctl, "job", {{"job", job}});
        if (reply["state"] == "exited") break;
        std::this_thread::sleep_for(20ms);
    }
    return reply;
}

fs::path log_of(const CtlHarness& ctl, std::uint64_t job) {
    for (const auto& entry : fs::directory_iterator(ctl.state_dir() / "jobs")) {
        if (entry.path().filename().string().starts_with(std::to_string(job) + "-")) return entry.path();
    }
    return {};
}

TEST(Jobs, RunInTheBackgroundWithTheirOutputInALog) {
    CtlHarness ctl;
    const Json started = call(ctl, "spawn", {{"command", "echo out; echo err >&2; exit 4"}, {"shell", "sh"}});
    ASSERT_EQ(started["ok"], true) << started;
    const std::uint64_t job = started["job"];
    EXPECT_GT(started["pid"].get<std::uint64_t>(), 1U);

    const Json done = wait_exited(ctl, job);
    EXPECT_EQ(done["state"], "exited");
    EXPECT_EQ(done["exit_code"], 4);
    EXPECT_TRUE(done["signal"].is_null());
    EXPECT_EQ(done["command"], "echo out; echo err >&2; exit 4");
    EXPECT_EQ(done["output"], "out\nerr\n");
    EXPECT_EQ(done["offset"], 0);
    EXPECT_EQ(done["next_offset"], 8);
    EXPECT_EQ(done["size"], 8);

    const fs::path log = log_of(ctl, job);
    EXPECT_THAT(log.filename().string(), MatchesRegex(std::to_string(job) + "-[0-9a-f]{6}\\.log"));
    EXPECT_EQ(fs::status(log).permissions(), fs::perms(0600));
    EXPECT_EQ(ctl.audit().back(), "spawn job " + std::to_string(job) + ": echo out; echo err >&2; exit 4");
}

TEST(Jobs, NumbersGoUpByOneAlsoWhenTheShellFails) {
    CtlHarness ctl;
    const std::uint64_t first = call(ctl, "spawn", {{"command", "true"}})["job"];
    const Json failed = call(ctl, "spawn", {{"command", "true"}, {"shell", "/no/shell"}});
    EXPECT_EQ(failed["code"], "spawn");
    EXPECT_EQ(failed["error"], "could not start the shell: No such file or directory (os error 2)");
    // Refused before a number is taken.
    EXPECT_EQ(call(ctl, "spawn", {{"command", " "}})["code"], "bad_request");
    EXPECT_EQ(call(ctl, "spawn", {{"command", "rm -rf /"}})["code"], "denied");
    const std::uint64_t third = call(ctl, "spawn", {{"command", "true"}})["job"];
    EXPECT_EQ(third, first + 2);
    // The failed job's empty log stays; the job itself was never entered.
    EXPECT_EQ(fs::file_size(log_of(ctl, first + 1)), 0U);
    EXPECT_EQ(call(ctl, "job", {{"job", first + 1}})["code"], "not_found");
}

TEST(Jobs, ReadsPiecesOfTheLog) {
    CtlHarness ctl;
    const std::uint64_t job = call(ctl, "spawn", {{"command", "head -c 100000 /dev/zero | tr '\\0' x"}})["job"];
    ASSERT_EQ(wait_exited(ctl, job)["size"], 100000);
    const struct {
        Json request;
        std::uint64_t offset;
        std::uint64_t n;
    } cases[] = {
        {Json::object(), 34464, 65536},
        {{{"max", 1000}}, 99000, 1000},
        {{{"max", 0}}, 99999, 1},
        {{{"max", 300000}}, 0, 100000},
        {{{"max", 1000000}, {"offset", 0}}, 0, 100000},
        {{{"offset", 99990}}, 99990, 10},
        {{{"offset", 100000}}, 100000, 0},
        {{{"offset", 5000000}}, 100000, 0},
        {{{"offset", -1}}, 34464, 65536},
        {{{"offset", 10}, {"max", 5}}, 10, 5},
        {{{"job", (std::uint64_t{1} << 32) + job}}, 34464, 65536},
    };
    for (const auto& c : cases) {
        Json request = c.request;
        if (!request.contains("job")) request["job"] = job;
        const Json reply = call(ctl, "job", request);
        EXPECT_EQ(reply["offset"], c.offset) << request;
        EXPECT_EQ(reply["output"], std::string(c.n, 'x')) << request;
        EXPECT_EQ(reply["next_offset"], c.offset + c.n) << request;
        EXPECT_EQ(reply["size"], 100000) << request;
    }
    for (const Json& request : {Json{{"job", "1"}}, Json{{"job", -1}}, Json{{"job", 1.5}}, Json::object()}) {
        for (const char* op : {"job", "kill"}) {
            const Json reply = call(ctl, op, request);
            EXPECT_EQ(reply["code"], "bad_request") << op << request;
            EXPECT_EQ(reply["error"], "'job' is required") << op << request;
        }
    }
}

TEST(Jobs, UnknownJobsAndRemovedLogs) {
    CtlHarness ctl;
    const Json read = call(ctl, "job", {{"job", 4000000000U}});
    EXPECT_EQ(read["code"], "not_found");
    EXPECT_EQ(read["error"], "no job 4000000000 (jobs are forgotten when the host restarts)");
    const Json kill = call(ctl, "kill", {{"job", 4000000000U}});
    EXPECT_EQ(kill["code"], "not_found");
    EXPECT_EQ(kill["error"], "no job 4000000000");

    const std::uint64_t job = call(ctl, "spawn", {{"command", "echo x"}})["job"];
    wait_exited(ctl, job);
    fs::remove(log_of(ctl, job));
    const Json gone = call(ctl, "job", {{"job", job}});
    EXPECT_EQ(gone["code"], "not_found");
    EXPECT_EQ(gone["error"], "No such file or directory (os error 2)");
}

TEST(Jobs, KillEndsARunningJobAndLeavesAnEndedOneAlone) {
    CtlHarness ctl;
    const std::uint64_t job = call(ctl, "spawn", {{"command", "exec sleep 30"}, {"shell", "sh"}})["job"];
    EXPECT_EQ(call(ctl, "job", {{"job", job}})["state"], "running");
    const Json reply = call(ctl, "kill", {{"job", job}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["job"], job);
    const Json killed = wait_exited(ctl, job);
    EXPECT_TRUE(killed["exit_code"].is_null());
    EXPECT_EQ(killed["signal"], 9);
    EXPECT_EQ(ctl.audit().back(), "kill job " + std::to_string(job));

    const auto records = ctl.audit().size();
    EXPECT_EQ(call(ctl, "kill", {{"job", job}})["job"], job);
    EXPECT_EQ(ctl.audit().size(), records);
}

TEST(Jobs, KillEndsEverythingTheJobStarted) {
    CtlHarness ctl;
    veltor_test::PidFifo fifo(ctl.home() / "pid");
    const std::string command = "cd ~ && sleep 300 & echo $! > " + fifo.path().string() + "; wait";
    const std::uint64_t job = call(ctl, "spawn", {{"command", command}, {"shell", "sh"}})["job"];
    const auto child = fifo.read_pid();
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(call(ctl, "kill", {{"job", job}})["job"], job);
    EXPECT_TRUE(veltor_test::ends_within(*child)) << "the job's child " << *child << " still runs";
    EXPECT_EQ(wait_exited(ctl, job)["signal"], 9);
}

TEST(Jobs, OutliveTheSessionAndAreSeenFromTheNext) {
    std::uint64_t job = 0;
    {
        CtlHarness first;
        job = call(first, "spawn", {{"command", "exec sleep 30"}, {"shell", "sh"}})["job"];
        first.stop_session();
    }
    CtlHarness second;
    const Json listed = call(second, "jobs");
    ASSERT_FALSE(listed["jobs"].empty());
    const Json last = listed["jobs"].back();
    EXPECT_EQ(last["job"], job);
    EXPECT_EQ(last["state"], "running");
    EXPECT_EQ(last["command"], "exec sleep 30");
    EXPECT_GT(last["started"].get<std::uint64_t>(), 1'600'000'000U);
    EXPECT_EQ(call(second, "kill", {{"job", job}})["job"], job);
}

TEST(Jobs, ListInOrderOfNumber) {
    CtlHarness ctl;
    for (int i = 0; i < 3; ++i) call(ctl, "spawn", {{"command", "true"}});
    std::uint64_t previous = 0;
    const Json listed = call(ctl, "jobs");
    for (const auto& entry : listed["jobs"]) {
        EXPECT_GT(entry["job"].get<std::uint64_t>(), previous);
        previous = entry["job"];
    }
    EXPECT_GE(previous, 3U);
}

TEST(Jobs, OldLogsArePrunedWhenTheNextJobStarts) {
    CtlHarness ctl;
    const fs::path dir = ctl.state_dir() / "jobs";
    fs::create_directories(dir / "old-folder");
    const auto now = fs::file_time_type::clock::now();
    const struct {
        const char* name;
        std::chrono::hours age;
        bool kept;
    } cases[] = {
        {"old.log", 73h, false},
        {"young.log", 71h, true},
        {"future.log", -5h, true},
        {"old-folder", 100h, true},
    };
    for (const auto& c : cases) {
        if (!fs::exists(dir / c.name)) std::ofstream(dir / c.name) << "x";
        fs::last_write_time(dir / c.name, now - c.age);
    }
    ASSERT_EQ(call(ctl, "spawn", {{"command", "true"}})["ok"], true);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
}

}  // namespace
