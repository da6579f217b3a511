#include "tray_text.hpp"

#include <gtest/gtest.h>

namespace veltor_desktop {
namespace {

TEST(PrettyId, GroupsNineBytesAndLeavesEverythingElse) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"123456789", "123 456 789"},
        {"abcdefghi", "abc def ghi"},  // any nine bytes, digits or not
        {"12345678", "12345678"},
        {"1234567890", "1234567890"},
        {"", ""},
        {"12345678\xC3", "123 456 78\xC3"},  // bytes, not characters, when no cut splits one
        // "é" is two bytes: a cut at byte 3 or 6 would split it.
        {"12\xC3\xA9" "45678", "12\xC3\xA9" "45678"},
        {"\xC3\xA9" "3456789", "\xC3\xA9" "3 456 789"},
    };
    for (const auto& c : cases) EXPECT_EQ(pretty_id(c.in), c.out) << c.in;
}

TEST(TrayStatusText, TitleAndTooltipFollowTheSession) {
    const std::string base = base_tooltip("123456789");
    EXPECT_EQ(base, "Veltora \u00B7 123 456 789");
    const auto check = [&](const TrayStatus& status, std::optional<std::string> title, const std::string& tooltip) {
        EXPECT_EQ(status_title(status), title);
        EXPECT_EQ(status_tooltip(base, status), tooltip);
    };
    check({false, std::nullopt}, std::nullopt, base);
    check({false, "bot"}, std::nullopt, base);
    check({true, std::nullopt}, "\u25CF Connected", "Veltora \u00B7 123 456 789 \u00B7 \u25CF Connected");
    check({true, "ci-bot"}, "\u25CF AI agent: ci-bot", "Veltora \u00B7 123 456 789 \u00B7 \u25CF AI agent: ci-bot");
}

}  // namespace
}  // namespace veltor_desktop
