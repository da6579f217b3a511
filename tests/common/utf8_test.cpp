#include "veltor/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace utf8 = veltor::utf8;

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
        EXPECT_EQ(utf8::is_valid(c.text), c.valid);
    }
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
        EXPECT_EQ(utf8::trim(c.text), c.expected);
    }
}

TEST(CodePoints, DecodesEachCharacterAndReplacesEachBadByte) {
    const struct {
        const char* name;
        std::string text;
        std::u32string expected;
    } cases[] = {
        {"empty", "", U""},
        {"one to four bytes", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"a\u00e9\u20ac\U0001F600"},
        {"NUL is a character", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
        {"highest code point", "\xf4\x8f\xbf\xbf", U"\U0010FFFF"},
        {"overlong form", "\xc0\xaf" "a", U"\ufffd\ufffd" "a"},
        {"surrogate", "\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd"},
        {"cut short at the end", "ok\xe2\x82", U"ok\ufffd\ufffd"},
        {"continuation replaced by ASCII", "\xe2\x28\xa1", U"\ufffd(\ufffd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::code_points(c.text), c.expected);
    }
}
