#include "veltor_agent/access/approval.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltor_agent::approval {
namespace {

// The shell names the agent from the label the host wrote: every name an
// agent credential may carry comes back whole, whatever the origin says.
TEST(ApprovalLabel, TheShellReadsBackTheNameTheHostWrote) {
    const struct {
        const char* name;
        const char* origin;
    } cases[] = {
        {"bot", "203.0.113.9"},
        {"build-bot_2", "2001:db8::7"},
        {"a", ""},
        {"0123456789012345678901234567890123456789", "origin (with a parenthesis)"},
    };
    for (const auto& c : cases) {
        const std::string label = agent_label(c.name, c.origin);
        EXPECT_EQ(agent_name(label), c.name) << label;
        EXPECT_EQ(quoted_agent_name(label), "\u201C" + std::string(c.name) + "\u201D") << label;
    }
}

TEST(ApprovalLabel, IsWordedForThePerson) {
    EXPECT_EQ(agent_label("bot", "198.51.100.2"), "AI agent \u201C" "bot\u201D (198.51.100.2)");
}

TEST(ApprovalLabel, APersonsLabelNamesNoAgent) {
    EXPECT_EQ(agent_name("198.51.100.2"), std::nullopt);
    EXPECT_EQ(quoted_agent_name("198.51.100.2"), std::nullopt);
}

}  // namespace
}  // namespace veltor_agent::approval
