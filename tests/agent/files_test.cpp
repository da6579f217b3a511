#include "veltor_agent/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace files = veltor_agent::files;
using veltor_test::ScopedUmask;
using veltor_test::TempDir;

namespace {

void put(const std::filesystem::path& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST(Read, ReturnsTheExactBytesOrNothing) {
    TempDir tmp;
    const std::string bytes("a\0b\xff\r\n", 6);
    put(tmp.path() / "data", bytes, 0644);
    put(tmp.path() / "empty", "", 0644);

    EXPECT_EQ(files::read(tmp.path() / "data"), bytes);
    EXPECT_EQ(files::read(tmp.path() / "empty"), "");
    EXPECT_EQ(files::read(tmp.path() / "missing"), std::nullopt);
    // A directory opens but cannot be read: that is a failure, not an empty file.
    EXPECT_EQ(files::read(tmp.path()), std::nullopt);
}

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
    const struct {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ASCII", "device 123", true},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"highest code point", "\xf4\x8f\xbf\xbf", true},
        {"NUL is a character", std::string("a\0b", 3), true},
        {"lone continuation byte", "\x80", false},
        {"byte 0xff", "ab\xff", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three bytes", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
        {"cut short at the end", "ok\xe2\x82", false},
        {"continuation replaced by ASCII", "\xe2\x28\xa1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(files::is_valid_utf8(c.text), c.valid);
    }
}

TEST(LossyText, ReplacesInvalidBytesAndKeepsTheRest) {
    EXPECT_EQ(files::lossy_text("/home/zo\xc3\xab/.veltor"), "/home/zo\xc3\xab/.veltor");
    EXPECT_EQ(files::lossy_text("/home/\xff/x"), "/home/\xef\xbf\xbd/x");
}

TEST(CreateDirs, CreatesParentsAndAcceptsAnExistingDirectory) {
    TempDir tmp;
    const auto nested = tmp.path() / "a" / "b" / "c";

    EXPECT_TRUE(files::create_dirs(nested).ok());
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_TRUE(files::create_dirs(nested).ok());

    put(tmp.path() / "file", "x", 0644);
    const auto blocked = files::create_dirs(tmp.path() / "file" / "sub");
    ASSERT_FALSE(blocked.ok());
    EXPECT_NE(blocked.error().full().find("cannot create directory"), std::string::npos) << blocked.error().full();
}

TEST(Write, CreatesWithTheModeLessTheUmaskAndNeverWidensAnExistingFile) {
    const ScopedUmask mask(022);
    const struct {
        const char* name;
        std::optional<mode_t> existing;
        unsigned mode;
        mode_t expected;
    } cases[] = {
        {"new secret", std::nullopt, 0600, 0600},
        {"new shared file follows the umask", std::nullopt, 0666, 0644},
        {"existing readable file narrowed to a secret", 0644, 0600, 0600},
        {"existing executable loses the extra bits", 0755, 0600, 0600},
        {"existing secret stays private", 0600, 0666, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto path = tmp.path() / "f";
        if (c.existing) put(path, "a much longer earlier content", *c.existing);

        ASSERT_TRUE(files::write(path, "new", c.mode).ok());

        EXPECT_EQ(files::read(path), "new");
        EXPECT_EQ(mode_of(path), c.expected);
    }
}

TEST(Write, NamesThePathWhenItFails) {
    TempDir tmp;
    const auto path = tmp.path() / "missing" / "f";
    const auto written = files::write(path, "x", 0600);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().full().find(path.string()), std::string::npos) << written.error().full();
}

TEST(Replace, SwapsInTheNewContentAndLeavesNoTempFile) {
    TempDir tmp;
    const auto path = tmp.path() / "log";
    const auto temp = tmp.path() / "log.tmp";
    put(path, "old", 0644);
    put(temp, "stale leftover", 0644);

    ASSERT_TRUE(files::replace(path, temp, "new", 0600).ok());

    EXPECT_EQ(files::read(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(Replace, KeepsTheOldFileWhenTheNewOneCannotBeMoved) {
    TempDir tmp;
    // A non-empty directory cannot be renamed over.
    const auto path = tmp.path() / "target";
    std::filesystem::create_directory(path);
    put(path / "inside", "kept", 0644);
    const auto temp = tmp.path() / "target.tmp";

    EXPECT_FALSE(files::replace(path, temp, "new", 0600).ok());

    EXPECT_EQ(files::read(path / "inside"), "kept");
    EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"ASCII space and line break", " 123456789\n", "123456789"},
        {"tabs and CR LF", "\t\tabc\r\n", "abc"},
        {"ideographic space and paragraph separator", "\xe3\x80\x80" "abc\xe2\x80\xa9", "abc"},
        {"no-break space and next line", "\xc2\xa0x\xc2\x85", "x"},
        {"inner space kept", "  a b  ", "a b"},
        {"only white space", " \n\xe2\x80\x83", ""},
        {"empty", "", ""},
        {"zero-width space is not white space", "\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a"},
        {"invalid byte stops the trim", "\xff a ", "\xff a"},
        {"lone continuation byte at the end is kept", " a\xa0", "a\xa0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(files::trim_unicode(c.text), c.expected);
    }
}
