#include "veltor/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace fs = veltor::fs;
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

    EXPECT_EQ(fs::read(tmp.path() / "data"), bytes);
    EXPECT_EQ(fs::read(tmp.path() / "empty"), "");
    EXPECT_EQ(fs::read(tmp.path() / "missing"), std::nullopt);
    // A directory opens but cannot be read: that is a failure, not an empty file.
    EXPECT_EQ(fs::read(tmp.path()), std::nullopt);
}

TEST(LossyText, ReplacesInvalidBytesAndKeepsTheRest) {
    EXPECT_EQ(fs::lossy_text("/home/zo\xc3\xab/.veltor"), "/home/zo\xc3\xab/.veltor");
    EXPECT_EQ(fs::lossy_text("/home/\xff/x"), "/home/\xef\xbf\xbd/x");
}

TEST(CreateDirs, CreatesParentsAndAcceptsAnExistingDirectory) {
    TempDir tmp;
    const auto nested = tmp.path() / "a" / "b" / "c";

    EXPECT_TRUE(fs::create_dirs(nested).ok());
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_TRUE(fs::create_dirs(nested).ok());

    put(tmp.path() / "file", "x", 0644);
    const auto blocked = fs::create_dirs(tmp.path() / "file" / "sub");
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

        ASSERT_TRUE(fs::write(path, "new", c.mode).ok());

        EXPECT_EQ(fs::read(path), "new");
        EXPECT_EQ(mode_of(path), c.expected);
    }
}

TEST(Write, NamesThePathWhenItFails) {
    TempDir tmp;
    const auto path = tmp.path() / "missing" / "f";
    const auto written = fs::write(path, "x", 0600);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().full().find(path.string()), std::string::npos) << written.error().full();
}

TEST(Replace, SwapsInTheNewContentAndLeavesNoTempFile) {
    TempDir tmp;
    const auto path = tmp.path() / "log";
    const auto temp = tmp.path() / "log.tmp";
    put(path, "old", 0644);
    put(temp, "stale leftover", 0644);

    ASSERT_TRUE(fs::replace(path, temp, "new", 0600).ok());

    EXPECT_EQ(fs::read(path), "new");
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

    EXPECT_FALSE(fs::replace(path, temp, "new", 0600).ok());

    EXPECT_EQ(fs::read(path / "inside"), "kept");
    EXPECT_FALSE(std::filesystem::exists(temp));
}
