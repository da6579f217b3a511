#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_agent::sync {
namespace {

namespace fs = std::filesystem;
using veltor_test::ScopedEnv;
using veltor_test::TempDir;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(SanitizeName, KeepsOneSafeFileName) {
    const std::string two_hundred(200, 'n');
    // 180 characters of three bytes each would pass the 255 bytes a Linux
    // file name may have.
    std::string long_cjk;
    for (int i = 0; i < 180; ++i) long_cjk += "\xe6\x96\x87";
    const struct {
        std::string name;
        std::string safe;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\x\\a.txt", "a.txt"},
        {"dir/", "file"},
        {"..", "file"},
        {"...", "file"},
        {"/", "file"},
        {"", "file"},
        {"a?b*c:d.txt", "abcd.txt"},
        {"q\"<|>.txt", "q.txt"},
        {"tab\there\x7f\xc2\x85\xc2\x9f.txt", "tabhere.txt"},
        {"name. .", "name"},
        {" .hidden", "hidden"},
        {"\xe3\x80\x80 wide space \xe2\x80\x83", "wide space"},
        {"con.txt", "_con.txt"},
        {"Lpt9", "_Lpt9"},
        {"aUx", "_aUx"},
        {"nul.tar.gz", "_nul.tar.gz"},
        {"com10", "com10"},
        {"console.log", "console.log"},
        {two_hundred, std::string(180, 'n')},
        {long_cjk, long_cjk.substr(0, 240)},
        {"grüße 🎉.txt", "grüße 🎉.txt"},
        // Invisible and direction-turning characters go: the name reads as it is.
        {"invoice\xe2\x80\xae" "txt.exe", "invoicetxt.exe"},
        {"a\xe2\x80\x8b" "b\xe2\x80\x8c" "c\xe2\x80\x8d" "d\xe2\x80\x8e" "e\xe2\x80\x8f" ".txt", "abcde.txt"},
        {"\xe2\x80\xaa" "a\xe2\x80\xab" "b\xe2\x80\xac" "c\xe2\x80\xad" "d.txt", "abcd.txt"},
        {"\xe2\x81\xa6" "x\xe2\x81\xa7" "y\xe2\x81\xa8" "z\xe2\x81\xa9" ".txt", "xyz.txt"},
        {"\xef\xbb\xbf" "bom.txt", "bom.txt"},
        {"\xe2\x80\x8b", "file"},
        {"\xe2\x80\x8b" ".hidden", "hidden"},
        // The word joiner lies outside those ranges and stays.
        {"a\xe2\x81\xa0" "b", "a\xe2\x81\xa0" "b"},
        // A name a command would read as an option.
        {"-rf", "_-rf"},
        {"--help.txt", "_--help.txt"},
        {" -x", "_-x"},
        {".-x", "_-x"},
        {"\xe2\x80\x8b" "-x", "_-x"},
        {"a-b", "a-b"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.name), c.safe) << c.name;
}

TEST(UniquePath, PassesOverTakenNamesAndTheirPartialFiles) {
    const struct {
        std::vector<std::string> existing;
        std::string name;
        std::string chosen;
    } cases[] = {
        {{}, "a.txt", "a.txt"},
        {{"a.txt"}, "a.txt", "a (1).txt"},
        {{"a.txt.part"}, "a.txt", "a (1).txt"},
        {{"a.txt", "a (1).txt", "a (2).txt.part"}, "a.txt", "a (3).txt"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
        {{".profile"}, ".profile", ".profile (1)"},
        {{"notes"}, "notes", "notes (1)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& name : c.existing) touch(dir.path() / name);
        EXPECT_EQ(unique_path(dir.path(), c.name), dir.path() / c.chosen) << c.name;
    }
}

TEST(UniquePath, TakesARandomSuffixWhenEveryNumberIsTaken) {
    TempDir dir;
    touch(dir.path() / "a.txt");
    for (int n = 1; n <= 9999; ++n) touch(dir.path() / ("a (" + std::to_string(n) + ").txt"));
    const std::string chosen = unique_path(dir.path(), "a.txt").filename().string();
    EXPECT_TRUE(std::regex_match(chosen, std::regex("a-[0-9a-f]{8}\\.txt"))) << chosen;
}

TEST(DownloadDir, IsTheVariableUnchangedElseDownloadsVeltoraAtHome) {
    const struct {
        std::optional<std::string> variable;
        std::string dir;
    } cases[] = {
        {std::nullopt, "/home/someone/Downloads/Veltora"},
        {"/srv/in", "/srv/in"},
        {" relative/in ", " relative/in "},
        {"", ""},
        {"/srv/\xff", "/home/someone/Downloads/Veltora"},
    };
    ScopedEnv home("HOME", "/home/someone");
    for (const auto& c : cases) {
        ScopedEnv variable("VELTORA_DOWNLOAD_DIR", c.variable);
        EXPECT_EQ(download_dir(), fs::path(c.dir)) << c.variable.value_or("(unset)");
    }
}

TEST(DisplayDownloadDir, ShortensAFolderInsideTheHomeDirectory) {
    const struct {
        std::string home;
        std::optional<std::string> dir;
        std::string shown;
    } cases[] = {
        {"/Users/someone", std::nullopt, "~/Downloads/Veltora"},
        {"/Users/someone", "/Users/someone", "~"},
        {"/Users/someone/", "/Users/someone/in/", "~/in"},
        {"/Users/someone", "/Users/someoneelse/in", "/Users/someoneelse/in"},
        {"/Users/someone", "/Volumes/Data/in", "/Volumes/Data/in"},
        {"/Users/someone", "/Users", "/Users"},
        {"/Users/so\xffme", std::nullopt, "~/Downloads/Veltora"},
        {"/Users/someone", "/srv/\xff", "~/Downloads/Veltora"},
        {"/Users/someone", "", ""},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home);
        ScopedEnv variable("VELTORA_DOWNLOAD_DIR", c.dir);
        EXPECT_EQ(display_download_dir(), c.shown) << c.home << " " << c.dir.value_or("(unset)");
    }
}

TEST(MaxFileBytes, ReadsWholeMebibytesElseFourGibibytes) {
    const struct {
        std::optional<std::string> variable;
        std::uint64_t bytes;
    } cases[] = {
        {std::nullopt, 4294967296},
        {"0", 0},
        {"5", 5242880},
        {"+5", 5242880},
        {"-5", 4294967296},
        {"5 ", 4294967296},
        {" 5", 4294967296},
        {"", 4294967296},
        {"+", 4294967296},
        {"5.5", 4294967296},
        {"five", 4294967296},
        {"18446744073709551616", 4294967296},
        {"17592186044415", 17592186044415ULL * 1048576},
        {"17592186044416", UINT64_MAX},
    };
    for (const auto& c : cases) {
        ScopedEnv variable("VELTORA_MAX_FILE_MB", c.variable);
        EXPECT_EQ(max_file_bytes(), c.bytes) << c.variable.value_or("(unset)");
    }
}

TEST(CharCount, CountsUnicodeScalarValues) {
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("abc"), 3u);
    EXPECT_EQ(char_count("é"), 1u);
    EXPECT_EQ(char_count("e\xcc\x81"), 2u);  // e and a combining accent
    EXPECT_EQ(char_count("a🎉b"), 3u);
}

}  // namespace
}  // namespace veltor_agent::sync
