#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "ctl/desktop_ops.hpp"
#include "test_support.hpp"
#include "xclip.hpp"
#include "xvfb.hpp"

namespace veltor_agent::ctl::desktop {
namespace {

using veltor_test::ScopedEnv;
using veltor_test::Xvfb;

// A failure's code and text, as the reply shows them.
using Coded = std::pair<std::string, std::string>;
Coded coded(const veltor::Error& error) { return {error.code(), error.full()}; }

TEST(ScreenshotArguments, DefaultAndWrapAsTheRequestGivesThem) {
    EXPECT_EQ(screenshot_width(std::nullopt), 1568u);
    EXPECT_EQ(screenshot_width(640), 640u);
    EXPECT_EQ(screenshot_width(0), 0u);  // the capture itself holds it to its range
    const struct {
        std::optional<std::uint64_t> requested;
        std::uint8_t quality;
    } qualities[] = {{std::nullopt, 80}, {80, 80}, {300, 44}, {256, 0}, {255, 255}, {UINT64_MAX, 255}};
    for (const auto& q : qualities) {
        EXPECT_EQ(screenshot_quality(q.requested), q.quality) << q.requested.value_or(0);
    }
}

TEST(Screenshot, IsAJpegOfTheRequestedWidth) {
    pipeline::PipelineConfig cfg;
    cfg.test_pattern = true;
    auto taken = screenshot(cfg, 640, 300);
    ASSERT_TRUE(taken.ok()) << taken.error().full();
    const auto& shot = *taken;
    EXPECT_EQ(shot.width, 640u);
    EXPECT_EQ(shot.height, 360u);
    EXPECT_EQ(shot.src_width, 1280u);
    EXPECT_EQ(shot.src_height, 720u);
    ASSERT_GE(shot.jpeg.size(), 4u);
    EXPECT_EQ(shot.jpeg[0], 0xff);
    EXPECT_EQ(shot.jpeg[1], 0xd8);
}

TEST(Screenshot, AFailedCaptureIsACaptureFailure) {
    ScopedEnv no_display("DISPLAY", std::nullopt);
    auto taken = screenshot(pipeline::PipelineConfig{}, std::nullopt, std::nullopt);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(coded(taken.error()), (Coded{"capture", "screen capture is not supported on this platform"}));
}

TEST(ClipSetRecord, CountsCharactersNotBytes) {
    EXPECT_EQ(clip_set_record(""), "set clipboard (0 chars)");
    EXPECT_EQ(clip_set_record("a🎉b"), "set clipboard (3 chars)");
    EXPECT_EQ(clip_set_record("e\xcc\x81"), "set clipboard (2 chars)");
    EXPECT_EQ(clip_set_record("\xc3\xa9"), "set clipboard (1 chars)");
}

TEST(ClipboardOperations, WithoutADisplayFailWithTheClipboardsText) {
    ScopedEnv no_display("DISPLAY", std::nullopt);
    const Coded unsupported{"clipboard",
                            "The selected clipboard is not supported with the current system configuration."};
    auto read = clipboard_text();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(coded(read.error()), unsupported);
    auto written = set_clipboard_text("x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(coded(written.error()), unsupported);
}

TEST(ClipboardOperations, SetTextStaysForOtherProgramsAndReadsBack) {
    Xvfb xvfb({"320x240x24"});
    ScopedEnv display("DISPLAY", xvfb.display());
    auto empty = clipboard_text();
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");

    EXPECT_TRUE(set_clipboard_text("grüße 🎉").ok());
    EXPECT_EQ(veltor_test::xclip_read(xvfb.display(), "UTF8_STRING").text, "grüße 🎉");
    auto read = clipboard_text();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, "grüße 🎉");

    EXPECT_TRUE(set_clipboard_text("").ok());
    EXPECT_EQ(veltor_test::xclip_read(xvfb.display(), "UTF8_STRING").text, "");
}

}  // namespace
}  // namespace veltor_agent::ctl::desktop
