#include "update/version.hpp"

#include <gtest/gtest.h>

namespace veltor_desktop::update {
namespace {

TEST(Version, ReadsSemanticVersionsAndWritesTheirCanonicalForm) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: refused
    };
    const Case cases[] = {
        {"0.1.1", "0.1.1"},
        {"v1.2.3", "1.2.3"},
        {"vv1.2.3", "1.2.3"},
        {"1.0.0-rc.1+build.007", "1.0.0-rc.1+build.007"},
        {"1.0.0-x-y.0a", "1.0.0-x-y.0a"},
        {"18446744073709551615.0.0", "18446744073709551615.0.0"},
        {"1.2", nullptr},
        {"1.2.3.4", nullptr},
        {"01.2.3", nullptr},
        {"1.2.3-01", nullptr},
        {"1.2.3-", nullptr},
        {"1.2.3-a..b", nullptr},
        {"1.2.3+", nullptr},
        {" 1.2.3", nullptr},
        {"1.2.3 ", nullptr},
        {"V1.2.3", nullptr},
        {"1.2.x", nullptr},
        {"18446744073709551616.0.0", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = parse_version(c.text);
        if (c.canonical == nullptr) {
            ASSERT_FALSE(v);
            EXPECT_NE(v.error().message().find("is not a Semantic Version"), std::string::npos);
        } else {
            ASSERT_TRUE(v) << v.error().message();
            EXPECT_EQ(v->to_string(), c.canonical);
        }
    }
}

TEST(Version, OrdersByPrecedenceThenBuildMetadata) {
    // Each strictly below the next.
    const char* ascending[] = {
        "0.9.9",       "1.0.0-0",     "1.0.0-2",      "1.0.0-10",  "1.0.0-alpha", "1.0.0-alpha.1",
        "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
        "1.0.0+1",     "1.0.0+2",     "1.0.0+10",     "1.0.0+a",   "1.0.1",       "1.1.0", "2.0.0", "10.0.0",
    };
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
        const auto a = *parse_version(ascending[i]);
        const auto b = *parse_version(ascending[i + 1]);
        EXPECT_EQ(compare(a, b), std::strong_ordering::less);
        EXPECT_EQ(compare(b, a), std::strong_ordering::greater);
        EXPECT_EQ(compare(a, a), std::strong_ordering::equal);
    }
}

}  // namespace
}  // namespace veltor_desktop::update
