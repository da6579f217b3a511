#include "settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "test_support.hpp"
#include "veltor/fs.hpp"

namespace veltor_desktop {
namespace {

struct ParseCase {
    const char* name;
    std::string text;
    Settings expected;
};

class ParseSettings : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseSettings, ReadsOrCountsAsAbsent) {
    EXPECT_EQ(parse_settings(GetParam().text), GetParam().expected);
}

const Settings kUnset{};

INSTANTIATE_TEST_SUITE_P(
    Table, ParseSettings,
    testing::Values(
        ParseCase{"all_three", R"({"server_url": "wss://x/ws", "sharing": false, "require_approval": true})",
                  Settings{"wss://x/ws", false, true}},
        ParseCase{"only_sharing_off", R"({"sharing": false})", Settings{std::nullopt, false, std::nullopt}},
        ParseCase{"nulls_leave_unset", R"({"server_url": null, "sharing": null, "require_approval": null})", kUnset},
        ParseCase{"empty_url_is_a_value", R"({"server_url": ""})", Settings{"", std::nullopt, std::nullopt}},
        ParseCase{"unknown_key_ignored", R"({"sharing": true, "theme": "dark", "extra": [1, {"a": 2}]})",
                  Settings{std::nullopt, true, std::nullopt}},
        ParseCase{"surrounding_white_space", " \n{\"sharing\": true}\n\t ", Settings{std::nullopt, true, std::nullopt}},
        ParseCase{"duplicate_key", R"({"sharing": true, "sharing": false})", kUnset},
        ParseCase{"duplicate_key_beside_valid_ones", R"({"require_approval": true, "server_url": "a", "server_url": "b"})",
                  kUnset},
        ParseCase{"sharing_as_text", R"({"sharing": "false", "require_approval": true})", kUnset},
        ParseCase{"url_as_number", R"({"server_url": 8080})", kUnset},
        ParseCase{"approval_as_number", R"({"require_approval": 1})", kUnset},
        ParseCase{"trailing_text", R"({"sharing": false} x)", kUnset},
        ParseCase{"second_object", R"({"sharing": false}{})", kUnset},
        ParseCase{"not_an_object", R"([false])", kUnset},
        ParseCase{"truncated", R"({"sharing": fal)", kUnset},
        ParseCase{"empty_file", "", kUnset},
        ParseCase{"invalid_utf8", "{\"server_url\": \"ws://\xff\"}", kUnset},
        ParseCase{"byte_order_mark", "\xEF\xBB\xBF{\"sharing\": false}", kUnset}),
    [](const testing::TestParamInfo<ParseCase>& param) { return param.param.name; });

TEST(RenderSettings, WritesAllThreeKeysInOrderWithoutTrailingLineFeed) {
    EXPECT_EQ(render_settings(Settings{}),
              "{\n  \"server_url\": null,\n  \"sharing\": null,\n  \"require_approval\": null\n}");
    EXPECT_EQ(render_settings(Settings{"ws://h:1/ws", true, false}),
              "{\n  \"server_url\": \"ws://h:1/ws\",\n  \"sharing\": true,\n  \"require_approval\": false\n}");
    // Quotes, backslashes and control characters escaped the JSON way; other
    // characters written as they are.
    EXPECT_EQ(render_settings(Settings{"a\"b\\c\nd\x01é", std::nullopt, std::nullopt}),
              "{\n  \"server_url\": \"a\\\"b\\\\c\\nd\\u0001é\",\n  \"sharing\": null,\n  \"require_approval\": null\n}");
}

TEST(SaveSettings, RoundTripsAndDropsKeysBeyondTheThree) {
    veltor_test::TempDir dir;
    const auto file = dir.path() / "desktop.json";
    std::ofstream(file) << R"({"sharing": false, "theme": "dark"})";
    Settings loaded = load_settings(dir.path());
    ASSERT_EQ(loaded, (Settings{std::nullopt, false, std::nullopt}));
    save_settings(dir.path(), loaded);
    EXPECT_EQ(veltor::fs::read(file).value(),
              "{\n  \"server_url\": null,\n  \"sharing\": false,\n  \"require_approval\": null\n}");
    EXPECT_EQ(load_settings(dir.path()), loaded);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "desktop.json.tmp"));
}

TEST(SaveSettings, CreatesTheMissingStateDirectory) {
    veltor_test::TempDir dir;
    const auto state = dir.path() / "a" / "b";
    save_settings(state, Settings{std::nullopt, true, std::nullopt});
    EXPECT_EQ(load_settings(state), (Settings{std::nullopt, true, std::nullopt}));
}

TEST(SaveSettings, UnwritableFolderFailsSilentlyAndLeavesTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    veltor_test::TempDir dir;
    std::ofstream(dir.path() / "desktop.json") << R"({"sharing": true})";
    ::chmod(dir.path().c_str(), 0500);
    save_settings(dir.path(), Settings{std::nullopt, false, std::nullopt});
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(load_settings(dir.path()).sharing, true);
}

TEST(LoadSettings, MissingOrUnreadableFileGivesEverySettingUnset) {
    veltor_test::TempDir dir;
    EXPECT_EQ(load_settings(dir.path()), Settings{});
    // A folder where the file should be cannot be read as one.
    std::filesystem::create_directory(dir.path() / "desktop.json");
    EXPECT_EQ(load_settings(dir.path()), Settings{});
}

}  // namespace
}  // namespace veltor_desktop
