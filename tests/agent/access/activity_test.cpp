#include "veltor_agent/access/activity.hpp"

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
// Record texts

TEST(Cut, KeepsTheHeadAndTheTailOfALongText) {
    const std::string ellipsis = "\xe2\x80\xa6";
    const std::string accented = "\xc3\xa9";     // one character, two bytes
    const std::string emoji = "\xf0\x9f\x98\x80";  // one character, four bytes
    std::string mixed;
    for (int i = 0; i < 150; ++i) mixed += accented + emoji;
    std::string mixed_tail;  // 74 pairs: the tail between its first character and "b"
    for (int i = 0; i < 74; ++i) mixed_tail += accented + emoji;
    const std::string hidden = "true" + std::string(300, ' ') + "; echo hidden > f";
    const struct {
        const char* name;
        std::string text;
        std::string recorded;
    } cases[] = {
        {"empty", "", ""},
        {"300 characters unchanged", std::string(300, 'a'), std::string(300, 'a')},
        {"301 characters lose one in the middle", std::string(150, 'h') + "m" + std::string(150, 't'),
         std::string(150, 'h') + ellipsis + std::string(150, 't')},
        {"characters of several bytes count once", mixed, mixed},
        {"one more of them", mixed + "b", mixed.substr(0, 75 * 6) + ellipsis + emoji + mixed_tail + "b"},
        {"padding cannot push the end out", hidden,
         "true" + std::string(146, ' ') + ellipsis + std::string(133, ' ') + "; echo hidden > f"},
        {"a stray byte counts as one character", std::string(150, 'h') + "\xff\xfe" + std::string(149, 't'),
         std::string(150, 'h') + ellipsis + "\xfe" + std::string(149, 't')},
        {"megabytes", std::string(1 << 20, 'x') + "end", std::string(150, 'x') + ellipsis + std::string(147, 'x') + "end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(activity::cut(c.text), c.recorded);
    }
}

TEST(Shown, WritesBidiControlsAndZeroWidthCharactersAsEscapes) {
    const struct {
        const char* name;
        std::string text;
        std::string recorded;
    } cases[] = {
        {"right-to-left override", "exec: echo \xe2\x80\xae" "fdp.exe", "exec: echo \\u202efdp.exe"},
        {"every embedding, override and isolate",
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
        {"marks and zero-width characters", "a\xe2\x80\x8b" "b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f"
                                            "\xef\xbb\xbf\xd8\x9c\xe2\x81\xa0" "c",
         "a\\u200bb\\u200c\\u200d\\u200e\\u200f\\ufeff\\u061c\\u2060c"},
        {"other text as it is", "r\xc3\xa9sum\xc3\xa9 \xe2\x80\x94 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\xa6",
         "r\xc3\xa9sum\xc3\xa9 \xe2\x80\x94 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\xa6"},
        {"bytes that are not UTF-8 left for the record to replace", "a\xff\xe2\x80", "a\xff\xe2\x80"},
        // Cut first, so a record holds as many characters of the text as any
        // other, each invisible one spelled out.
        {"cut, then escaped", std::string(149, 'h') + "\xe2\x80\xae" + std::string(300, 'm') + "\xe2\x80\xae",
         std::string(149, 'h') + "\\u202e\xe2\x80\xa6" + std::string(149, 'm') + "\\u202e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(activity::shown(c.text), c.recorded);
    }
}

// ---------------------------------------------------------------------------
// Refusals

// One step of a refusal flood, at its own time on a clock the test moves.
struct RefusalStep {
    enum class What { Refusal, OtherRecord, Read };
    int at_ms;
    What what;
    std::string origin;  // for a refusal
    std::string reason;
    std::string detail;
    std::vector<std::string> written;  // "origin: detail @ts", in order
};

TEST(Refusals, AreCountedIntoOneRecordAMinute) {
    using What = RefusalStep::What;
    using Clock = activity::Refusals::Clock;
    const Clock::time_point start = Clock::time_point{} + std::chrono::seconds(1'700'000'000);
    const auto refusal = [](int at_ms, std::string origin, std::string reason, std::string detail,
                            std::vector<std::string> written) {
        return RefusalStep{at_ms, What::Refusal, std::move(origin), std::move(reason), std::move(detail),
                           std::move(written)};
    };
    const auto other = [](int at_ms, std::vector<std::string> written) {
        return RefusalStep{at_ms, What::OtherRecord, "", "", "", std::move(written)};
    };
    const auto read = [](int at_ms, std::vector<std::string> written) {
        return RefusalStep{at_ms, What::Read, "", "", "", std::move(written)};
    };
    const struct {
        const char* name;
        std::vector<RefusalStep> steps;
    } cases[] = {
        {"the first is recorded, the rest counted until the minute is over",
         {refusal(0, "bot", "B", "c1", {"bot: c1 @1700000000"}), refusal(1000, "bot", "B", "c2", {}),
          refusal(59999, "bot", "B", "c3", {}), read(59999, {}), read(60000, {"bot: c3 (2 more) @1700000059"}),
          read(61000, {}), refusal(62000, "bot", "B", "c4", {"bot: c4 @1700000062"})}},
        {"a refusal after the minute writes the count, then itself",
         {refusal(0, "bot", "B", "c1", {"bot: c1 @1700000000"}), refusal(30000, "bot", "B", "c2", {}),
          refusal(60000, "bot", "B", "c3", {"bot: c2 (1 more) @1700000030", "bot: c3 @1700000060"})}},
        {"another record writes the count first and the minute goes on",
         {refusal(0, "bot", "B", "c1", {"bot: c1 @1700000000"}), refusal(1000, "bot", "B", "c2", {}),
          other(2000, {"bot: c2 (1 more) @1700000001"}), other(3000, {}), refusal(4000, "bot", "B", "c3", {}),
          refusal(5000, "bot", "B", "c4", {}), read(60000, {"bot: c4 (2 more) @1700000005"})}},
        {"origins and reasons are counted apart",
         {refusal(0, "bot", "B", "c1", {"bot: c1 @1700000000"}), refusal(0, "bot2", "B", "d1", {"bot2: d1 @1700000000"}),
          refusal(0, "bot", "R", "r1", {"bot: r1 @1700000000"}), refusal(1000, "bot", "B", "c2", {}),
          refusal(1000, "bot2", "B", "d2", {}), refusal(1000, "bot2", "B", "d3", {}),
          read(60000, {"bot: c2 (1 more) @1700000001", "bot2: d3 (2 more) @1700000001"})}},
        {"alternating reasons are still counted",
         {refusal(0, "bot", "B", "c1", {"bot: c1 @1700000000"}), refusal(0, "bot", "R", "r1", {"bot: r1 @1700000000"}),
          refusal(1000, "bot", "B", "c2", {}), refusal(2000, "bot", "R", "r2", {}), refusal(3000, "bot", "B", "c3", {}),
          refusal(4000, "bot", "R", "r3", {}),
          read(60000, {"bot: c3 (2 more) @1700000003", "bot: r3 (2 more) @1700000004"})}},
        {"an empty detail gets the count alone",
         {refusal(0, "bot", "B", "", {"bot:  @1700000000"}), refusal(1000, "bot", "B", "", {}),
          other(1000, {"bot: (1 more) @1700000001"})}},
        {"a clock set back ends the minute",
         {refusal(10000, "bot", "B", "c1", {"bot: c1 @1700000010"}), refusal(11000, "bot", "B", "c2", {}),
          refusal(5000, "bot", "B", "c3", {"bot: c2 (1 more) @1700000011", "bot: c3 @1700000005"})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        activity::Refusals refusals;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.at_ms);
            const Clock::time_point now = start + std::chrono::milliseconds(step.at_ms);
            std::vector<Entry> written;
            switch (step.what) {
            case What::Refusal:
                written = refusals.refused(now, Entry{0, "agent", step.origin, step.detail}, step.reason);
                break;
            case What::OtherRecord:
                written = refusals.counted();
                break;
            case What::Read:
                written = refusals.ended(now);
                break;
            }
            std::vector<std::string> texts;
            for (const auto& entry : written) {
                EXPECT_EQ(entry.kind, "agent");
                texts.push_back(entry.origin + ": " + entry.detail + " @" + std::to_string(entry.ts));
            }
            EXPECT_EQ(texts, step.written);
        }
    }
}

// Writes of one path by one origin, folded like refusals: each step is a
// write (origin, path, offset) or, with an empty path, another record.
TEST(Refusals, CountWritesOfOnePathWithTheirOffsets) {
    using Clock = activity::Refusals::Clock;
    const Clock::time_point start = Clock::time_point{} + std::chrono::seconds(1'700'000'000);
    struct Step {
        int at_ms;
        std::string origin;
        std::string path;
        std::uint64_t offset;
        std::vector<std::string> written;  // "origin: detail @ts", in order
    };
    const auto step = [](int at_ms, std::string origin, std::string path, std::uint64_t offset,
                         std::vector<std::string> written) {
        return Step{at_ms, std::move(origin), std::move(path), offset, std::move(written)};
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"the first write is recorded, the rest counted with the offsets they span",
         {step(0, "bot", "/f", 0, {"bot: write /f @1700000000"}), step(10, "bot", "/f", 10, {}),
          step(20, "bot", "/f", 30, {}), step(30, "bot", "/f", 20, {}), step(40, "bot", "", 0,
          {"bot: write /f at offsets 10\u201330 (3 more) @1700000000"})}},
        {"a write at offset 0 starts the file anew and is never only counted",
         {step(0, "bot", "/f", 0, {"bot: write /f @1700000000"}), step(1000, "bot", "/f", 5, {}),
          step(2000, "bot", "/f", 0, {"bot: write /f at offsets 5\u20135 (1 more) @1700000001",
                                       "bot: write /f @1700000002"}),
          step(3000, "bot", "/f", 0, {"bot: write /f @1700000003"})}},
        {"another path and another origin are recorded apart",
         {step(0, "bot", "/f", 4, {"bot: write /f at offset 4 @1700000000"}), step(0, "bot", "/f", 8, {}),
          step(0, "bot", "/g", 8, {"bot: write /g at offset 8 @1700000000"}),
          step(0, "bot2", "/f", 12, {"bot2: write /f at offset 12 @1700000000"}), step(0, "bot", "/f", 12, {}),
          step(60000, "bot", "/f", 16,
               {"bot: write /f at offsets 8\u201312 (2 more) @1700000000", "bot: write /f at offset 16 @1700000060"})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        activity::Refusals counts;
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.at_ms);
            const Clock::time_point now = start + std::chrono::milliseconds(s.at_ms);
            const std::string detail =
                "write " + s.path + (s.offset == 0 ? "" : " at offset " + std::to_string(s.offset));
            const auto written = s.path.empty()
                                     ? counts.counted()
                                     : counts.wrote(now, Entry{0, "agent", s.origin, detail}, "write " + s.path,
                                                    s.path, s.offset);
            std::vector<std::string> texts;
            for (const auto& entry : written) {
                texts.push_back(entry.origin + ": " + entry.detail + " @" + std::to_string(entry.ts));
            }
            EXPECT_EQ(texts, s.written);
        }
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
        {"megabytes", huge, std::string(150, 'x') + ellipsis + std::string(150, 'x'),
         std::string(150, 'x') + ellipsis + std::string(150, 'x')},
        {"300 characters of two bytes", accents, accents, accents},
        {"one more", accents + "e", accents.substr(0, 300) + ellipsis + accents.substr(0, 298) + "e",
         accents.substr(0, 300) + ellipsis + accents.substr(0, 298) + "e"},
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

// A thousand refused commands of 1.5 KB each would fill the log to its trim
// limit; counted, they leave the earlier records where they are.
TEST_F(ActivityLog, AFloodOfRefusalsCannotPushEarlierRecordsOut) {
    activity::record("connected", "203.0.113.7", "AI agent bot; scopes: exec");
    for (int i = 0; i < 1000; ++i) {
        const std::string command = std::string(1500, 'r') + " #" + std::to_string(i);
        activity::record_refusal("agent", "bot", "BLOCKED (rule): " + command, "BLOCKED");
    }
    activity::record("ended", "", "");

    const auto entries = activity::recent(10);
    ASSERT_EQ(entries.size(), 4u) << content().substr(0, 2000);
    EXPECT_EQ(entries[3].kind, "connected");
    EXPECT_EQ(entries[2].detail, activity::shown("BLOCKED (rule): " + std::string(1500, 'r') + " #0"));
    EXPECT_EQ(entries[1].detail, activity::shown("BLOCKED (rule): " + std::string(1500, 'r') + " #999") + " (999 more)");
    EXPECT_EQ(entries[0].kind, "ended");
    EXPECT_EQ(split(content()).size(), 4u);
    // The count keeps the end of the latest command.
    EXPECT_NE(entries[1].detail.find("r #999 (999 more)"), std::string::npos) << entries[1].detail;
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
