#include "veltor/env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.hpp"

TEST(EnvText, GivesTheValueOnlyWhenItIsSetAndValidUtf8) {
    const struct {
        const char* name;
        std::optional<std::string> value;
        std::optional<std::string> expected;
    } cases[] = {
        {"unset", std::nullopt, std::nullopt},
        {"empty is a value", "", ""},
        {"UTF-8 kept as it is", " zo\xc3\xab ", " zo\xc3\xab "},
        {"invalid byte", "ab\xff", std::nullopt},
        {"surrogate", "\xed\xa0\x80", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veltor_test::ScopedEnv env("VELTORA_ENV_TEST", c.value);
        EXPECT_EQ(veltor::env::text("VELTORA_ENV_TEST"), c.expected);
    }
}

TEST(EnvBytes, GivesAnyValueThatIsSetAsItIs) {
    const struct {
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"unset", std::nullopt},
        {"empty is a value", ""},
        {"UTF-8", " zo\xc3\xab "},
        {"invalid byte", "ab\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veltor_test::ScopedEnv env("VELTORA_ENV_TEST", c.value);
        EXPECT_EQ(veltor::env::bytes("VELTORA_ENV_TEST"), c.value);
    }
}
