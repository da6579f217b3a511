#include "log_setup.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "test_support.hpp"
#include "veltor/fs.hpp"

namespace veltor_desktop::logging {
namespace {

std::string format(spdlog::level::level_enum level, std::string_view target, std::string_view text,
                   std::chrono::system_clock::time_point at) {
    const spdlog::details::log_msg msg(at, spdlog::source_loc{}, target, level, text);
    spdlog::memory_buf_t out;
    LineFormatter().format(msg, out);
    return std::string(out.data(), out.size());
}

TEST(LineFormatter, WritesTimeLevelTargetAndMessage) {
    // 2026-03-01T08:05:09.000042Z
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1772352309)) +
                    std::chrono::microseconds(42);
    const struct {
        spdlog::level::level_enum level;
        const char* line;
    } cases[] = {
        {spdlog::level::trace, "2026-03-01T08:05:09.000042Z TRACE veltor_agent::host: hello\n"},
        {spdlog::level::debug, "2026-03-01T08:05:09.000042Z DEBUG veltor_agent::host: hello\n"},
        {spdlog::level::info, "2026-03-01T08:05:09.000042Z  INFO veltor_agent::host: hello\n"},
        {spdlog::level::warn, "2026-03-01T08:05:09.000042Z  WARN veltor_agent::host: hello\n"},
        {spdlog::level::err, "2026-03-01T08:05:09.000042Z ERROR veltor_agent::host: hello\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format(c.level, "veltor_agent::host", "hello", at), c.line);
    // Line breaks inside the message are written unchanged.
    EXPECT_EQ(format(spdlog::level::info, "t", "a\nb", at), "2026-03-01T08:05:09.000042Z  INFO t: a\nb\n");
}

TEST(LogFilter, TheVariableReplacesTheDefaultEvenWhenEmpty) {
    const auto unset = choose_filter(std::nullopt);
    EXPECT_EQ(veltor::log::level_for(unset.directives, "veltor_agent::host"), spdlog::level::info);
    EXPECT_FALSE(unset.problem);

    const auto set = choose_filter("warn,veltor_agent::host=trace");
    EXPECT_EQ(veltor::log::level_for(set.directives, "veltor_agent::host"), spdlog::level::trace);
    EXPECT_EQ(veltor::log::level_for(set.directives, "veltor_desktop"), spdlog::level::warn);

    const auto empty = choose_filter("");
    EXPECT_TRUE(empty.directives.targets.empty());
    EXPECT_FALSE(empty.problem);

    const auto bad = choose_filter("loud");
    EXPECT_TRUE(bad.problem);
    EXPECT_EQ(veltor::log::level_for(bad.directives, "veltor_desktop"), spdlog::level::info);
}

TEST(LogDestination, AppendsToDesktopLogAndNeverTruncates) {
    veltor_test::TempDir dir;
    std::ofstream(dir.path() / "desktop.log") << "earlier line\n";
    ASSERT_EQ(install(dir.path(), false), Destination::File);
    veltor::log::get("veltor_desktop::test")->info("one {}", 1);
    const std::string text = veltor::fs::read(dir.path() / "desktop.log").value();
    EXPECT_TRUE(text.starts_with("earlier line\n")) << text;
    EXPECT_TRUE(text.ends_with("Z  INFO veltor_desktop::test: one 1\n")) << text;
    veltor::log::set_sinks({});
}

TEST(LogDestination, TheLogIsReadableByItsOwnerAloneWhateverTheUmask) {
    const veltor_test::ScopedUmask mask(0);
    const struct {
        const char* name;
        std::optional<mode_t> existing;
        mode_t expected;
    } cases[] = {
        {"created", std::nullopt, 0600},
        {"left open to everyone by an earlier start", 0666, 0600},
        {"group-readable", 0640, 0600},
        {"narrower than 0600 stays so", 0400, 0400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veltor_test::TempDir dir;
        const auto file = dir.path() / "desktop.log";
        if (c.existing) {
            std::ofstream(file) << "earlier line\n";
            ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
        }
        // A file opened 0400 is still written by root, the test's user on CI.
        if (install(dir.path(), false) != Destination::File) continue;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        veltor::log::set_sinks({});
    }
}

TEST(LogDestination, FallsBackToStandardOutputWhenTheFileCannotBeOpened) {
    veltor_test::TempDir dir;
    std::ofstream(dir.path() / "not-a-folder") << "";
    EXPECT_EQ(install(dir.path() / "not-a-folder", true), Destination::StandardOutput);
    veltor::log::set_sinks({});
}

}  // namespace
}  // namespace veltor_desktop::logging
