#include "veltor/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <sstream>
#include <string>

#include "test_support.hpp"

namespace veltor::log {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::off;
using spdlog::level::trace;
using spdlog::level::warn;

Directives parsed(std::string_view text) {
    auto result = parse_directives(text);
    EXPECT_TRUE(result.ok()) << text << ": " << result.error().full();
    return result.ok() ? *result : Directives{};
}

TEST(ParseDirectives, ReadsFallbackAndTargets) {
    const Directives d = parsed(" warn , veltor_agent=DEBUG,,veltor_agent::auth = error ");
    EXPECT_EQ(d.fallback, warn);
    const std::vector<std::pair<std::string, Level>> expected = {{"veltor_agent", debug},
                                                                 {"veltor_agent::auth", err}};
    EXPECT_EQ(d.targets, expected);

    EXPECT_EQ(parsed("").fallback, info);
    EXPECT_TRUE(parsed("").targets.empty());
    EXPECT_EQ(parsed("veltor_agent=off").fallback, info) << "a target item leaves the fallback alone";
}

TEST(ParseDirectives, RejectsItemsItDoesNotUnderstand) {
    for (const char* text : {"verbose", "info,loud", "veltor_agent=loud", "=debug", "veltor_agent=",
                             "veltor_agent=debug=trace"}) {
        EXPECT_FALSE(parse_directives(text).ok()) << text;
    }
}

TEST(LevelFor, LongestWholeComponentPrefixWins) {
    struct Case {
        const char* directives;
        const char* target;
        Level expected;
    };
    const Case cases[] = {
        {"veltor_agent=debug", "veltor_agent::host", debug},
        {"veltor_agent=debug", "veltor_agent", debug},
        {"veltor_agent=debug", "veltor_agent::host::inner", debug},
        {"veltor_agent=debug", "veltor_agentx", info},
        {"veltor_agent=debug", "veltor_agentx::host", info},
        {"veltor_agent=debug", "veltor", info},
        {"veltor=error", "veltor_agent::host", info},
        {"warn,veltor_agent=debug,veltor_agent::auth=error", "veltor_agent::auth", err},
        {"warn,veltor_agent::auth=error,veltor_agent=debug", "veltor_agent::auth", err},
        {"warn,veltor_agent::auth=error,veltor_agent=debug", "veltor_agent::host", debug},
        {"warn,veltor_agent::auth=error,veltor_agent=debug", "webrtc::ice", warn},
        {"veltor_agent::host=trace", "veltor_agent::hostile", info},
        {"veltor_agent=debug,veltor_agent=off", "veltor_agent::host", off},
        {"trace", "anything", trace},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(level_for(parsed(c.directives), c.target), c.expected) << c.directives << " / " << c.target;
    }
}

// Captures what every logger writes, and puts the process-wide defaults back.
class LoggerOutput : public testing::Test {
protected:
    LoggerOutput() { set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)}); }
    ~LoggerOutput() override {
        set_sinks({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
        set_directives(Directives{});
    }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

TEST_F(LoggerOutput, LoggerFollowsDirectivesSetAfterItWasHandedOut) {
    set_directives(Directives{});
    const auto logger = get("veltor_agent::log_test");
    EXPECT_EQ(get("veltor_agent::log_test"), logger);

    logger->debug("hidden at default {}", 1);
    logger->info("shown at default {}", 2);
    set_directives(parsed("error,veltor_agent=debug"));
    logger->debug("shown by prefix {}", 3);
    set_directives(parsed("veltor_agent=debug,veltor_agent::log_test=warn"));
    logger->info("hidden by longer prefix {}", 4);
    logger->warn("shown by longer prefix {}", 5);

    const std::string out = text();
    EXPECT_NE(out.find(" info veltor_agent::log_test: shown at default 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" debug veltor_agent::log_test: shown by prefix 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" warning veltor_agent::log_test: shown by longer prefix 5\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
}

TEST_F(LoggerOutput, UnreadableEnvironmentFilterKeepsDefaultAndWarns) {
    veltor_test::ScopedEnv env("SPDLOG_LEVEL", "veltor_agent=loud");
    init_from_env();
    const auto logger = get("veltor_agent::log_test_env");
    logger->debug("hidden");
    logger->info("shown");

    const std::string out = text();
    EXPECT_NE(out.find("veltor: SPDLOG_LEVEL ignored: bad log directive 'veltor_agent=loud'"), std::string::npos)
        << out;
    EXPECT_NE(out.find("veltor_agent::log_test_env: shown"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
}

TEST_F(LoggerOutput, EnvironmentFilterReachesTargetsUnderAPrefix) {
    veltor_test::ScopedEnv env("SPDLOG_LEVEL", "warn,veltor_agent=debug");
    init_from_env();
    get("veltor_agent::log_test_prefix")->debug("module detail");
    get("other::log_test")->info("hidden");

    const std::string out = text();
    EXPECT_NE(out.find("veltor_agent::log_test_prefix: module detail"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
}

}  // namespace
}  // namespace veltor::log
