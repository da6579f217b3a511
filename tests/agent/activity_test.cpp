#include "veltor_agent/activity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "test_support.hpp"
#include "veltor/fs.hpp"
#include "veltor/log.hpp"

namespace activity = veltor_agent::activity;
using activity::Entry;
using namespace std::string_literals;

namespace {

constexpr std::size_t kTrimAbove = 524288;

std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A state directory of its own, and the log lines of the module kept out of
// the test output.
class ActivityLog : public testing::Test {
protected:
    std::filesystem::path log() const { return state_.file("activity.log"); }
    std::string content() const { return veltor::fs::read(log()).value_or("<missing>"); }
    void write_log(const std::string& text) const {
        std::filesystem::create_directories(state_.dir());
        std::ofstream(log(), std::ios::binary) << text;
    }
    std::string logged() const { return logged_.text(); }

    veltor_test::StateDirFixture state_;
    veltor_test::LogCapture logged_;
};

// The JSON line of an entry whose detail pads it to exactly `size` bytes
// including its line break.
std::string line_of_size(std::size_t number, std::size_t size) {
    std::string line = activity::to_json({number, "agent", "bot", ""});
    line.insert(line.size() - 2, std::string(size - line.size() - 1, 'x'));
    return line;
}

// Numbered lines of `size` bytes, the last one longer so that the text is
// exactly `total` bytes; `count` receives the number of lines.
std::string log_of_size(std::size_t total, std::size_t size, std::size_t* count) {
    std::string text;
    std::size_t n = 0;
    for (; total - text.size() >= 2 * size; ++n) text += line_of_size(n, size) + "\n";
    text += line_of_size(n, total - text.size()) + "\n";
    *count = n + 1;
    return text;
}

std::size_t size_of_ended_entry() { return activity::to_json({now_seconds(), "ended", "", ""}).size() + 1; }

}  // namespace

// ---------------------------------------------------------------------------
// Lines

TEST(ToJson, WritesCompactJsonInKeyOrder) {
    const struct {
        const char* name;
        Entry entry;
        std::string json;
    } cases[] = {
        {"empty origin and detail present", {1, "ended", "", ""},
         R"({"ts":1,"kind":"ended","origin":"","detail":""})"},
        {"quote, backslash and control characters escaped", {2, "agent", "a\"b\\c", "x\ny\tz\x01\x7f"},
         R"({"ts":2,"kind":"agent","origin":"a\"b\\c","detail":"x\ny\tz\u0001)" "\x7f\"}"},
        {"non-ASCII as UTF-8", {3, "agent", "zo\xc3\xab", "\xe2\x80\xa6"},
         "{\"ts\":3,\"kind\":\"agent\",\"origin\":\"zo\xc3\xab\",\"detail\":\"\xe2\x80\xa6\"}"},
        {"invalid UTF-8 replaced", {4, "agent", "bad\xff", ""},
         "{\"ts\":4,\"kind\":\"agent\",\"origin\":\"bad\xef\xbf\xbd\",\"detail\":\"\"}"},
        {"largest time", {18446744073709551615u, "k", "o", "d"},
         R"({"ts":18446744073709551615,"kind":"k","origin":"o","detail":"d"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(activity::to_json(c.entry), c.json);
    }
}

TEST(ParseLine, ReadsOnlyWellFormedEntries) {
    const Entry entry{7, "connected", "203.0.113.7", "AI agent bot; scopes: view"};
    const struct {
        const char* name;
        std::string line;
        std::optional<Entry> expected;
    } cases[] = {
        {"written form", activity::to_json(entry), entry},
        {"white space around", "  " + activity::to_json(entry) + " \t", entry},
        {"keys in another order",
         R"({"detail":"AI agent bot; scopes: view","origin":"203.0.113.7","kind":"connected","ts":7})", entry},
        {"extra key ignored", R"({"ts":7,"kind":"connected","origin":"203.0.113.7","x":{"y":[1]},)"
                              R"("detail":"AI agent bot; scopes: view"})", entry},
        {"escapes decoded", R"({"ts":0,"kind":"k","origin":"\u00e9\"","detail":"a\nb"})",
         Entry{0, "k", "\xc3\xa9\"", "a\nb"}},
        {"largest time", R"({"ts":18446744073709551615,"kind":"","origin":"","detail":""})",
         Entry{18446744073709551615u, "", "", ""}},
        {"empty line", "", std::nullopt},
        {"cut short", R"({"ts":7,"kind":"connected","origin":"203.0)", std::nullopt},
        {"text after the object", activity::to_json(entry) + "x", std::nullopt},
        {"two objects", activity::to_json(entry) + activity::to_json(entry), std::nullopt},
        {"array", R"([7,"connected","",""])", std::nullopt},
        {"missing detail", R"({"ts":7,"kind":"k","origin":""})", std::nullopt},
        {"repeated kind", R"({"ts":7,"kind":"a","origin":"","detail":"","kind":"b"})", std::nullopt},
        {"repeated ts", R"({"ts":7,"ts":8,"kind":"a","origin":"","detail":""})", std::nullopt},
        {"negative ts", R"({"ts":-1,"kind":"k","origin":"","detail":""})", std::nullopt},
        {"negative zero ts", R"({"ts":-0,"kind":"k","origin":"","detail":""})", std::nullopt},
        {"fractional ts", R"({"ts":1.5,"kind":"k","origin":"","detail":""})", std::nullopt},
        {"ts in exponent form", R"({"ts":1e3,"kind":"k","origin":"","detail":""})", std::nullopt},
        {"ts beyond 64 bits", R"({"ts":18446744073709551616,"kind":"k","origin":"","detail":""})", std::nullopt},
        {"ts as string", R"({"ts":"7","kind":"k","origin":"","detail":""})", std::nullopt},
        {"origin null", R"({"ts":7,"kind":"k","origin":null,"detail":""})", std::nullopt},
        {"detail a number", R"({"ts":7,"kind":"k","origin":"","detail":5})", std::nullopt},
        {"invalid UTF-8 in a string", "{\"ts\":7,\"kind\":\"k\",\"origin\":\"\xff\",\"detail\":\"\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(activity::parse_line(c.line), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Recording

TEST_F(ActivityLog, TheFirstRecordCreatesTheDirectoryAndAOneLinePrivateFile) {
    const std::uint64_t before = now_seconds();
    activity::record("wrong_password", "203.0.113.7", "");
    const std::uint64_t after = now_seconds();

    const auto lines = split(content());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(content().back(), '\n');
    const auto entry = activity::parse_line(lines[0]);
    ASSERT_TRUE(entry.has_value()) << lines[0];
    EXPECT_GE(entry->ts, before);
    EXPECT_LE(entry->ts, after);
    EXPECT_EQ(lines[0], activity::to_json({entry->ts, "wrong_password", "203.0.113.7", ""}));
    EXPECT_EQ(mode_of(log()), 0600u);
}

TEST_F(ActivityLog, AnExistingReadableLogIsMadePrivate) {
    write_log(activity::to_json({1, "ended", "", ""}) + "\n");
    ::chmod(log().c_str(), 0644);

    activity::record("ended", "", "");

    EXPECT_EQ(mode_of(log()), 0600u);
    EXPECT_EQ(split(content()).size(), 2u);
}

TEST_F(ActivityLog, LogsEachRecordAtInfo) {
    activity::record("denied", "203.0.113.7", "declined on the device");

    EXPECT_NE(logged().find("info veltor_agent::activity: activity: denied origin=203.0.113.7 declined on the device\n"),
              std::string::npos)
        << logged();
}

TEST_F(ActivityLog, TextsThatAreNotUtf8AreRecordedWithReplacements) {
    activity::record("agent", "bot\xff", "run: ls \xc3");

    const auto entries = activity::recent(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].origin, "bot\xef\xbf\xbd");
    EXPECT_EQ(entries[0].detail, "run: ls \xef\xbf\xbd");
}

// An origin is whatever the signalling server passes on: a peer can make it
// megabytes long and put line breaks and NUL bytes into it.
TEST_F(ActivityLog, PeerTextIsCutInTheRecordAndEscapedInTheLogLine) {
    const std::string forged = "1.2.3.4\ninfo veltor_agent::activity: activity: connected origin=owner\0"s;
    const std::string huge(2 << 20, 'x');
    const std::string accented = "\xc3\xa9";  // one character, two bytes
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += accented;
    const std::string ellipsis = "\xe2\x80\xa6";
    const struct {
        const char* name;
        std::string origin;
        std::string recorded;  // origin and detail alike
        std::string logged;    // as the log line shows it
    } cases[] = {
        {"a forged line", forged, forged,
         "1.2.3.4\\ninfo veltor_agent::activity: activity: connected origin=owner\\x00"},
        {"megabytes", huge, std::string(300, 'x') + ellipsis, std::string(300, 'x') + ellipsis},
        {"300 characters of two bytes", accents, accents, accents},
        {"one more", accents + "e", accents + ellipsis, accents + ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t lines_before = split(logged()).size();
        activity::record("wrong_password", c.origin, c.origin);

        const auto entries = activity::recent(1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].origin, c.recorded);
        EXPECT_EQ(entries[0].detail, c.recorded);
        const auto lines = split(logged());
        ASSERT_EQ(lines.size(), lines_before + 1) << "one record, one log line";
        EXPECT_NE(lines.back().find("activity: wrong_password origin=" + c.logged + " " + c.logged), std::string::npos)
            << lines.back().substr(0, 400);
    }
    EXPECT_LT(std::filesystem::file_size(log()), 8000u);
}

TEST_F(ActivityLog, ALogThatCannotBeWrittenLosesTheEntryQuietly) {
    std::filesystem::create_directories(log());

    EXPECT_NO_THROW(activity::record("ended", "", ""));
    EXPECT_TRUE(std::filesystem::is_directory(log()));
    EXPECT_TRUE(activity::recent(10).empty());
}

// ---------------------------------------------------------------------------
// Trimming

TEST_F(ActivityLog, ARecordThatPassesTheLimitKeepsTheLastThousandLines) {
    std::size_t count = 0;
    write_log(log_of_size(kTrimAbove - size_of_ended_entry() + 1, 437, &count));

    activity::record("ended", "", "");

    const auto lines = split(content());
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(activity::parse_line(lines.front())->ts, count + 1 - 1000);
    EXPECT_EQ(activity::parse_line(lines[998])->ts, count - 1);
    EXPECT_EQ(activity::parse_line(lines.back())->kind, "ended");
    EXPECT_EQ(mode_of(log()), 0600u);
    EXPECT_EQ(std::filesystem::directory_iterator(state_.dir())->path(), log()) << "temp file left behind";
}

TEST_F(ActivityLog, AFileAtTheLimitIsNotTrimmed) {
    std::size_t count = 0;
    const std::string text = log_of_size(kTrimAbove - size_of_ended_entry(), 437, &count);
    write_log(text);

    activity::record("ended", "", "");

    EXPECT_EQ(content().size(), kTrimAbove);
    EXPECT_EQ(content().substr(0, text.size()), text);
}

TEST_F(ActivityLog, TrimKeepsFewerLinesAsTheyWereWithPlainLineBreaks) {
    // 600 lines of 1000 bytes, ended by "\r\n", one of them not UTF-8 and one
    // not JSON: all kept byte for byte.
    std::string text;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 600; ++i) {
        std::string line = line_of_size(i, 1000);
        if (i == 100) line = "\xff\xfe not text " + std::string(980, 'z');
        if (i == 200) line = "{\"ts\":" + std::string(990, '9');
        text += line + "\r\n";
        expected.push_back(line);
    }
    write_log(text);

    activity::record("ended", "", "");

    const std::string now = content();
    EXPECT_EQ(now.find('\r'), std::string::npos);
    auto lines = split(now);
    ASSERT_EQ(lines.size(), 601u);
    EXPECT_EQ(activity::parse_line(lines.back())->kind, "ended");
    lines.pop_back();
    EXPECT_EQ(lines, expected);
}

TEST_F(ActivityLog, LinesThatAreNotTextDoNotStopTrimming) {
    std::string text;
    for (std::size_t i = 0; i < 1500; ++i) {
        text += (i % 100 == 0 ? "\xc3\x28 broken " + std::string(400, 'b') : line_of_size(i, 400)) + "\n";
    }
    write_log(text);

    activity::record("ended", "", "");

    const auto lines = split(content());
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), line_of_size(501, 400));
    EXPECT_EQ(lines[99], "\xc3\x28 broken " + std::string(400, 'b'));
    const auto entries = activity::recent(3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].kind, "ended");
    EXPECT_EQ(entries[1].ts, 1499u);
    EXPECT_EQ(entries[2].ts, 1498u);
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(ActivityLog, RecentReturnsTheNewestEntriesFirstSkippingUnreadableLines) {
    std::string entries_text;
    for (std::uint64_t i = 1; i <= 10; ++i) entries_text += activity::to_json({i, "agent", "bot", ""}) + "\n";
    const struct {
        const char* name;
        std::string file;
        std::size_t n;
        std::vector<std::uint64_t> expected_ts;
    } cases[] = {
        {"last line cut short", entries_text + R"({"ts":11,"kind":"ag)", 8, {10, 9, 8, 7, 6, 5, 4, 3}},
        {"last line empty", entries_text + "\n", 8, {10, 9, 8, 7, 6, 5, 4, 3}},
        {"fewer entries than asked", entries_text, 50, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"none asked", entries_text, 0, {}},
        {"CR LF line ends", activity::to_json({1, "a", "", ""}) + "\r\n" + activity::to_json({2, "a", "", ""}) + "\r\n",
         5, {2, 1}},
        {"line not UTF-8 skipped",
         activity::to_json({1, "a", "", ""}) + "\n\xff\xfe\n" + activity::to_json({2, "a", "", ""}) + "\n", 5, {2, 1}},
        {"invalid UTF-8 inside a JSON string skipped",
         activity::to_json({1, "a", "", ""}) + "\n{\"ts\":2,\"kind\":\"a\",\"origin\":\"\xc3\",\"detail\":\"\"}\n", 5,
         {1}},
        {"negative and string times skipped",
         activity::to_json({1, "a", "", ""}) + "\n" + R"({"ts":-2,"kind":"a","origin":"","detail":""})" + "\n" +
             R"({"ts":"3","kind":"a","origin":"","detail":""})" + "\n",
         5, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_log(c.file);
        std::vector<std::uint64_t> ts;
        for (const auto& entry : activity::recent(c.n)) ts.push_back(entry.ts);
        EXPECT_EQ(ts, c.expected_ts);
    }
}

TEST_F(ActivityLog, RecentWithoutALogIsEmpty) {
    EXPECT_TRUE(activity::recent(200).empty());
}

// ---------------------------------------------------------------------------
// Overlapping writers

TEST_F(ActivityLog, ConcurrentRecordsNeitherMixLinesNorLoseThemToATrim) {
    // Lines of about 400 bytes: the log passes the limit every few hundred
    // records and is trimmed while the other threads keep appending.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 300;
    veltor_test::on_threads(kThreads, [](int t) {
        for (int i = 0; i < kPerThread; ++i) {
            activity::record("agent", "t" + std::to_string(t), std::to_string(i) + " " + std::string(340, 'p'));
        }
    });

    // The file is a tail of everything appended: each thread's surviving
    // records run without a gap up to its last one.
    std::map<std::string, std::vector<int>> seen;
    for (const auto& line : split(content())) {
        const auto entry = activity::parse_line(line);
        ASSERT_TRUE(entry.has_value()) << line;
        seen[entry->origin].push_back(std::stoi(entry->detail));
    }
    EXPECT_LE(content().size(), kTrimAbove);
    for (const auto& [origin, numbers] : seen) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(numbers.back(), kPerThread - 1);
        for (std::size_t k = 1; k < numbers.size(); ++k) ASSERT_EQ(numbers[k], numbers[k - 1] + 1);
    }
}

TEST_F(ActivityLog, RecordsFromSeveralProcessesLandAsWholeLines) {
    constexpr int kProcesses = 4;
    constexpr int kPerProcess = 250;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kPerProcess; ++i) {
                activity::record("agent", "p" + std::to_string(p), std::string(300, static_cast<char>('a' + p)));
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const auto lines = split(content());
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kPerProcess));
    for (const auto& line : lines) ASSERT_TRUE(activity::parse_line(line).has_value()) << line;
}
