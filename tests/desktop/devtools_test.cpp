// What the shipped program removes before the web engine starts, so that
// nothing opens its DevTools port: the flags and arguments as Chromium
// reads them, everything else left as written.
#include "devtools.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "veltor/env.hpp"

namespace veltor_desktop::devtools {
namespace {

TEST(Devtools, RemovesOnlyTheRemoteDebuggingFlagsAsTheWebEngineSplitsThem) {
    const struct {
        const char* flags;
        const char* kept;
    } cases[] = {
        {"--disable-gpu --remote-debugging-port=9222", "--disable-gpu"},
        {"--remote-debugging-port=9222", ""},
        {"  --remote-debugging-pipe   --disable-gpu  --lang=de ", "--disable-gpu --lang=de"},
        // Chromium takes a single dash as a switch too.
        {"-remote-debugging-port=9222 --no-sandbox", "--no-sandbox"},
        {"--remote-debugging-address=0.0.0.0 --remote-debugging-port=1", ""},
        // Quotes group and vanish: these are the same switch.
        {"--disable-gpu \"--remote-debugging-port\"=9222", "--disable-gpu"},
        {"\"--remote-debugging-port=9222 --disable-gpu\"", ""},
        // A quoted blank keeps a flag whole; it is kept as written.
        {"--user-agent=\"a b\" --remote-debugging-port=1", "--user-agent=\"a b\""},
        // Not switches, or other switches that merely mention the words.
        {"remote-debugging-port=1 --enable-logging=remote-debugging", "remote-debugging-port=1 --enable-logging=remote-debugging"},
        {"--remote-allow-origins=*", "--remote-allow-origins=*"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(without_remote_debugging(c.flags), c.kept);
    }
}

TEST(Devtools, ClosingClearsTheVariablesAndTheArgumentsAndSaysWhetherAnythingWasThere) {
    std::string name = "veltora", minimized = "--minimized", engine = "--webEngineArgs", port = "--remote-debugging-port=1",
                pipe = "-remote-debugging-pipe";
    {
        veltor_test::ScopedEnv debugging("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:9222");
        veltor_test::ScopedEnv flags("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --remote-debugging-port=9222");
        std::vector<char*> args{name.data(), minimized.data(), engine.data(), port.data(), pipe.data()};
        EXPECT_TRUE(close_remote_debugging(args));
        EXPECT_EQ(args, (std::vector<char*>{name.data(), minimized.data(), engine.data()}));
        EXPECT_EQ(veltor::env::bytes("QTWEBENGINE_REMOTE_DEBUGGING"), std::nullopt);
        EXPECT_EQ(veltor::env::bytes("QTWEBENGINE_CHROMIUM_FLAGS"), "--disable-gpu");
    }
    {
        veltor_test::ScopedEnv debugging("QTWEBENGINE_REMOTE_DEBUGGING", std::nullopt);
        veltor_test::ScopedEnv flags("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu  --lang=de");
        std::vector<char*> args{name.data(), minimized.data()};
        EXPECT_FALSE(close_remote_debugging(args));
        EXPECT_EQ(args.size(), 2u);
        EXPECT_EQ(veltor::env::bytes("QTWEBENGINE_CHROMIUM_FLAGS"), "--disable-gpu  --lang=de");
    }
}

}  // namespace
}  // namespace veltor_desktop::devtools
