#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/autostart.hpp"
#include "platform/open_folder.hpp"
#include "test_support.hpp"
#include "veltor/env.hpp"
#include "veltor/fs.hpp"

namespace {

namespace fs = std::filesystem;
using veltor_desktop::platform::Autostart;

TEST(ExecArgument, QuotesAndEscapesWhatTheLauncherWouldReadOtherwise) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/usr/bin/veltora", "/usr/bin/veltora"},
        {"/opt/My Apps/veltora", "\"/opt/My Apps/veltora\""},
        {"/opt/a$b/veltora", "\"/opt/a\\\\$b/veltora\""},
        {"/opt/\"q\"/v", "\"/opt/\\\\\"q\\\\\"/v\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/100%/v", "/opt/100%%/v"},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(veltor_desktop::platform::exec_argument(c.in), c.out) << c.in;
}

TEST(AutostartEntry, StartsTheProgramMinimized) {
    const std::string entry = veltor_desktop::platform::autostart_entry("/opt/My Apps/veltora");
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(entry.find("\nExec=\"/opt/My Apps/veltora\" --minimized\n"), std::string::npos);
}

TEST(Autostart, EnableWritesTheEntryDisableRemovesItAndStateFollows) {
    veltor_test::TempDir tmp;
    const veltor_test::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
    const Autostart autostart = Autostart::for_this_user("/usr/bin/veltora");
    EXPECT_EQ(autostart.entry_path(), tmp.path() / "cfg" / "autostart" / "veltora.desktop");
    EXPECT_FALSE(autostart.enabled());
    ASSERT_TRUE(autostart.enable().ok());
    EXPECT_TRUE(autostart.enabled());
    EXPECT_EQ(veltor::fs::read(autostart.entry_path()), veltor_desktop::platform::autostart_entry("/usr/bin/veltora"));
    ASSERT_TRUE(autostart.enable().ok());  // again: still one entry, still on
    EXPECT_TRUE(autostart.enabled());
    ASSERT_TRUE(autostart.disable().ok());
    EXPECT_FALSE(autostart.enabled());
    ASSERT_TRUE(autostart.disable().ok());  // nothing to remove is fine
}

TEST(Autostart, HiddenOrDisabledEntriesCountAsOff) {
    veltor_test::TempDir tmp;
    for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        const Autostart autostart(tmp.path() / "veltora.desktop", "/usr/bin/veltora");
        ASSERT_TRUE(veltor::fs::write(autostart.entry_path(), std::string("[Desktop Entry]\n") + line + "\n", 0644).ok());
        EXPECT_FALSE(autostart.enabled()) << line;
    }
}

TEST(Autostart, RelativeConfigHomeIsIgnoredForHome) {
    veltor_test::TempDir tmp;
    const veltor_test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");
    const veltor_test::ScopedEnv home("HOME", tmp.path().string());
    EXPECT_EQ(Autostart::for_this_user("/v").entry_path(), tmp.path() / ".config" / "autostart" / "veltora.desktop");
}

TEST(Autostart, AnEntryThatCannotBeWrittenFailsAndStaysOff) {
    veltor_test::TempDir tmp;
    ASSERT_TRUE(veltor::fs::write(tmp.path() / "autostart", "a file where the folder goes", 0644).ok());
    const Autostart autostart(tmp.path() / "autostart" / "veltora.desktop", "/v");
    EXPECT_FALSE(autostart.enable().ok());
    EXPECT_FALSE(autostart.enabled());
}

// The opener is found on the search path and gets the folder as its only
// argument, with this process's environment.
TEST(OpenInFileManager, StartsXdgOpenWithTheAbsoluteFolderAndDoesNotWait) {
    veltor_test::TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    ASSERT_TRUE(veltor::fs::create_dirs(bin).ok());
    const fs::path out = tmp.path() / "out";
    ASSERT_TRUE(veltor::fs::write(bin / "xdg-open",
                             "#!/bin/sh\nprintf '%s|' \"$#\" \"$1\" \"$VELTORA_OPEN_MARK\" > \"" + out.string() +
                                 ".tmp\"\nmv \"" + out.string() + ".tmp\" \"" + out.string() + "\"\n",
                             0755)
                    .ok());
    const std::string path = veltor::env::bytes("PATH").value_or("/usr/bin:/bin");
    const veltor_test::ScopedEnv search("PATH", bin.string() + ":" + path);
    const veltor_test::ScopedEnv mark("VELTORA_OPEN_MARK", "passed");
    const fs::path folder = tmp.path() / "-dir with blank";
    ASSERT_TRUE(veltor::fs::create_dirs(folder).ok());

    ASSERT_FALSE(veltor_desktop::platform::open_in_file_manager(folder));
    std::optional<std::string> seen;
    for (int i = 0; i < 500 && !(seen = veltor::fs::read(out)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen, "1|" + folder.string() + "|passed|");
}

TEST(OpenInFileManager, AMissingOpenerIsTheSystemError) {
    veltor_test::TempDir tmp;
    const veltor_test::ScopedEnv search("PATH", tmp.path().string());
    EXPECT_TRUE(veltor_desktop::platform::open_in_file_manager(tmp.path()));
}

}  // namespace
