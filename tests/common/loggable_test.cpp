#include "veltor/loggable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using veltor::loggable;
using namespace std::string_literals;

TEST(Loggable, EscapesWhatCouldForgeOrBreakALogLine) {
    const struct {
        std::string text;
        std::string logged;
    } cases[] = {
        {"123456789", "123456789"},
        {"Zoë ✓ 设备", "Zoë ✓ 设备"},
        {"1\ninfo veltor_relay: device 2 registered", "1\\ninfo veltor_relay: device 2 registered"},
        {"a\r\tb", "a\\r\\tb"},
        {"a\0b"s, "a\\x00b"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"\x7f", "\\x7f"},
        // A backslash sent by the peer cannot pass for an escape of ours.
        {"a\\nb", "a\\\\nb"},
        // Next line (C1), line separator, paragraph separator.
        {"a\xc2\x85" "b", "a\\u0085b"},
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
        // Not UTF-8: a stray byte, an overlong slash, a surrogate, a cut sequence.
        {"\xff", "\\xff"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"ok\xe2\x80", "ok\\xe2\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(loggable(c.text), c.logged);
    }
}

TEST(Loggable, CutsLongTextAtACharacterBoundary) {
    EXPECT_EQ(loggable(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(loggable(std::string(1 << 20, 'a')), std::string(200, 'a') + "... (1048376 more bytes)");
    // The check mark's three bytes do not fit in four: none of them is written.
    EXPECT_EQ(loggable("ab✓c", 4), "ab... (4 more bytes)");
    EXPECT_EQ(loggable("\n\n\n", 2), "\\n\\n... (1 more byte)");
}

}  // namespace
