#include "veltor_agent/media/rate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using veltor_agent::rate::Clock;
using veltor_agent::rate::RateController;
using namespace std::chrono_literals;

const Clock::time_point T0 = Clock::time_point{} + 1000h;

struct Report {
    Clock::duration at;  // since the controller was made
    std::uint8_t fraction_lost;
    std::optional<std::uint32_t> expect;
};

struct Scenario {
    std::string name;
    std::uint32_t start_bps;
    std::vector<Report> reports;
};

std::vector<Report> every_second(int from, int to, std::uint8_t fraction_lost) {
    std::vector<Report> out;
    for (int s = from; s <= to; ++s) out.push_back({std::chrono::seconds(s), fraction_lost, std::nullopt});
    return out;
}

std::vector<Report> with_changes(std::vector<Report> reports,
                                 std::vector<std::pair<Clock::duration, std::uint32_t>> changes) {
    for (const auto& [at, bps] : changes) {
        for (Report& r : reports) {
            if (r.at == at) r.expect = bps;
        }
    }
    return reports;
}

std::vector<Report> concat(std::vector<Report> a, const std::vector<Report>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Scenario> scenarios() {
    return {
        {"heavy loss every second steps down by a quarter every two seconds to the floor", 6'000'000,
         with_changes(every_second(1, 30, 20), {{2s, 4'500'000}, {4s, 3'375'000}, {6s, 2'531'250},
                                                {8s, 1'898'437}, {10s, 1'423'827}, {12s, 1'067'870},
                                                {14s, 800'902}, {16s, 600'676}, {18s, 600'000}})},
        {"a start below the floor stays at the floor under loss and without it", 300'000,
         concat(every_second(1, 10, 200), every_second(11, 30, 0))},
        {"after a decrease, six clean seconds raise by a tenth, and six more raise again", 6'000'000,
         with_changes(concat({{2s, 14, std::nullopt}}, every_second(3, 20, 3)),
                      {{2s, 4'500'000}, {9s, 4'950'000}, {15s, 5'445'000}})},
        {"the raise is capped at the start value", 1'000'000,
         with_changes(concat({{2s, 255, std::nullopt}}, every_second(3, 30, 0)),
                      {{2s, 750'000}, {9s, 825'000}, {15s, 907'500}, {21s, 998'250}, {27s, 1'000'000}})},
        {"light loss between clean reports restarts the six seconds and changes nothing", 6'000'000,
         with_changes(concat(concat(concat({{2s, 30, std::nullopt}}, every_second(3, 6, 0)),
                                    {{7s, 5, std::nullopt}}),
                             every_second(8, 14, 1)),
                      {{2s, 4'500'000}, {14s, 4'950'000}})},
        {"heavy loss too soon after a change does not delay the next decrease", 6'000'000,
         {{2s, 14, 4'500'000}, {2500ms, 14, std::nullopt}, {3499ms, 14, std::nullopt}, {3500ms, 14, 3'375'000}}},
        {"the pause between changes passes at exactly one and a half seconds", 6'000'000,
         {{1500ms - 1ns, 20, std::nullopt}, {1500ms, 20, 4'500'000}}},
        {"the clean time counts whole seconds", 6'000'000,
         {{2s, 20, 4'500'000}, {3s, 0, std::nullopt}, {9s - 1ns, 0, std::nullopt}, {9s, 0, 4'950'000}}},
        {"a clock that reads earlier than the last change counts as no time elapsed", 6'000'000,
         {{2s, 20, 4'500'000}, {1s, 20, std::nullopt}, {3500ms, 20, 3'375'000}}},
        {"a start at the largest value climbs back to it without wrapping", std::numeric_limits<std::uint32_t>::max(),
         with_changes(concat({{2s, 20, std::nullopt}}, every_second(3, 40, 0)),
                      {{2s, 3'221'225'471}, {9s, 3'543'348'018}, {15s, 3'897'682'819}, {21s, 4'287'451'100},
                       {27s, std::numeric_limits<std::uint32_t>::max()}})},
    };
}

TEST(RateControllerTest, ReportSequences) {
    for (const Scenario& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        RateController rc(scenario.start_bps, T0);
        for (const Report& r : scenario.reports) {
            SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r.at).count()) + " ms");
            EXPECT_EQ(rc.on_report_at(T0 + r.at, r.fraction_lost), r.expect);
            if (r.expect) {
                EXPECT_EQ(rc.current_bps(), *r.expect);
            }
        }
    }
}

TEST(RateControllerTest, StartValueIsMaximumAndAtLeastTheFloor) {
    const struct {
        std::uint32_t start, expect;
    } cases[] = {{6'000'000, 6'000'000}, {300'000, 600'000}, {0, 600'000}, {600'000, 600'000}};
    for (const auto& c : cases) {
        RateController rc(c.start, T0);
        EXPECT_EQ(rc.current_bps(), c.expect) << c.start;
        EXPECT_EQ(rc.max_bps(), c.expect) << c.start;
        EXPECT_EQ(rc.last_change(), T0);
        EXPECT_FALSE(rc.clean_since());
    }
}

TEST(RateControllerTest, HeavyLossAtTheFloorKeepsTheLastChange) {
    RateController rc(800'000, T0);
    ASSERT_EQ(rc.on_report_at(T0 + 2s, 20), 600'000u);
    EXPECT_EQ(rc.on_report_at(T0 + 10s, 20), std::nullopt);
    EXPECT_EQ(rc.last_change(), T0 + 2s);
}

TEST(RateControllerTest, CleanRunStartsAtTheFirstCleanReportAndLossClearsIt) {
    RateController rc(6'000'000, T0);
    rc.on_report_at(T0 + 1s, 2);
    EXPECT_EQ(rc.clean_since(), T0 + 1s);
    rc.on_report_at(T0 + 2s, 0);
    EXPECT_EQ(rc.clean_since(), T0 + 1s);
    rc.on_report_at(T0 + 3s, 4);
    EXPECT_FALSE(rc.clean_since());
    rc.on_report_at(T0 + 4s, 0);
    rc.on_report_at(T0 + 5s, 14);
    EXPECT_FALSE(rc.clean_since());
}

}  // namespace
