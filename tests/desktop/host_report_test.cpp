#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_report.hpp"

namespace {

using veltor_agent::activity::Entry;
using veltor_desktop::HostReport;

Entry entry(std::uint64_t ts, std::string kind) {
    return Entry{ts, std::move(kind), "o", "d"};
}

std::vector<std::uint64_t> stamps(const std::vector<Entry>& entries) {
    std::vector<std::uint64_t> out;
    for (const Entry& e : entries) out.push_back(e.ts);
    return out;
}

TEST(ActivitySplit, AgentActionsApartFromEverythingElseEightEachNewestFirst) {
    std::vector<Entry> newest_first;
    const char* kinds[] = {"agent", "connected", "agent_enrolled", "Agent", "agent", "agent_revoked"};
    for (std::uint64_t ts = 100; ts > 80; --ts) newest_first.push_back(entry(ts, kinds[ts % 6]));
    const auto split = veltor_desktop::split_activity(newest_first);
    // Only the exact kind "agent" counts as an agent's action (ts % 6 of 0 or
    // 4); the 12 others are cut to the newest 8.
    EXPECT_EQ(stamps(split.agents), (std::vector<std::uint64_t>{100, 96, 94, 90, 88, 84, 82}));
    EXPECT_EQ(stamps(split.people), (std::vector<std::uint64_t>{99, 98, 97, 95, 93, 92, 91, 89}));
}

TEST(ActivitySplit, OneGroupCanFillTheWholeLookback) {
    std::vector<Entry> newest_first;
    for (std::uint64_t ts = 200; ts > 0; --ts) newest_first.push_back(entry(ts, "agent"));
    const auto split = veltor_desktop::split_activity(newest_first);
    EXPECT_TRUE(split.people.empty());
    EXPECT_EQ(stamps(split.agents), (std::vector<std::uint64_t>{200, 199, 198, 197, 196, 195, 194, 193}));
}

TEST(HostReportJson, KeysInTheirOrderNullsForAbsentValues) {
    HostReport report;
    report.device_id = "482913775";
    report.password = "K7QM2XPA";
    report.server_url = "ws://127.0.0.1:8080/ws";
    report.activity.people = {Entry{5, "denied", "abcdef", ""}};
    report.received_dir = "~/Downloads/Veltora";
    report.version = "0.1.1";
    report.platform = std::string(veltor_desktop::platform_name());
    EXPECT_EQ(veltor_desktop::to_json(report).dump(),
              R"({"deviceId":"482913775","password":"K7QM2XPA","sharing":true,"serverUrl":"ws://127.0.0.1:8080/ws",)"
              R"("autostart":false,"registered":false,"inSession":false,"screenPermission":false,)"
              R"("requireApproval":false,"agentSession":null,)"
              R"("activity":[{"ts":5,"kind":"denied","origin":"abcdef","detail":""}],"agentActivity":[],)"
              R"("receivedDir":"~/Downloads/Veltora","version":"0.1.1","platform":"linux"})");
    report.agent_session = "build-bot";
    EXPECT_EQ(veltor_desktop::to_json(report)["agentSession"], "build-bot");
}

}  // namespace
