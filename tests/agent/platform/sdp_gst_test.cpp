// Reading session descriptions, without a WebRTC stack: which texts count as
// an answer, and what each media section tells a local candidate.
#include "platform/sdp_gst.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veltor_agent::platform::webrtc {
namespace {

// A session head, then the given lines.
std::string description(const std::string& lines) {
    return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + lines;
}

constexpr const char* kVideo = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n";
constexpr const char* kApplication = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";

struct AnswerCase {
    const char* name;
    std::string text;
    guint sections;  // none: refused
};

void PrintTo(const AnswerCase& test, std::ostream* out) { *out << test.name; }

// A GLib critical is a library refusing its arguments: the adapter must not
// hand it any, whatever text the viewer sends.
void fail_on_critical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if ((level & G_LOG_LEVEL_CRITICAL) != 0) ADD_FAILURE() << (domain ? domain : "") << ": " << message;
}

class Answers : public ::testing::TestWithParam<AnswerCase> {
protected:
    void SetUp() override { previous_ = g_log_set_default_handler(&fail_on_critical, nullptr); }
    void TearDown() override { g_log_set_default_handler(previous_, nullptr); }

private:
    GLogFunc previous_ = nullptr;
};

TEST_P(Answers, CountOnlyWithAMediaSection) {
    const auto parsed = parse_answer(GetParam().text);
    ASSERT_EQ(parsed.ok(), GetParam().sections > 0) << GetParam().text;
    if (parsed.ok()) {
        EXPECT_EQ(gst_sdp_message_medias_len(parsed->get()), GetParam().sections);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Answers,
    ::testing::Values(AnswerCase{"Empty", "", 0}, AnswerCase{"NotSdp", "not sdp", 0},
                      AnswerCase{"SessionWithoutMedia", description("a=ice-ufrag:abcd\r\n"), 0},
                      AnswerCase{"OneSection", description(kApplication), 1},
                      AnswerCase{"TwoSectionsWithoutLineEndsOfCarriageReturns",
                                 "v=0\no=- 1 0 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=video 9 UDP/TLS/RTP/SAVPF 96\n"
                                 "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n",
                                 2}),
    [](const auto& test) { return std::string(test.param.name); });

struct IdentityCase {
    const char* name;
    std::string text;
    std::vector<std::optional<std::string>> mids;
    std::vector<std::optional<std::string>> ufrags;
};

void PrintTo(const IdentityCase& test, std::ostream* out) { *out << test.name; }

class MediaIdentities : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(MediaIdentities, GiveEachSectionItsMidAndUsernameFragment) {
    const auto parsed = parse_answer(GetParam().text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().full();
    std::vector<std::optional<std::string>> mids;
    std::vector<std::optional<std::string>> ufrags;
    for (const MediaIdentity& identity : media_identities(parsed->get())) {
        mids.push_back(identity.mid);
        ufrags.push_back(identity.ufrag);
    }
    EXPECT_EQ(mids, GetParam().mids);
    EXPECT_EQ(ufrags, GetParam().ufrags);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MediaIdentities,
    ::testing::Values(
        IdentityCase{"EachSectionItsOwn",
                     description(std::string(kVideo) + "a=mid:video0\r\na=ice-ufrag:vvvv\r\n" + kApplication +
                                 "a=mid:application1\r\na=ice-ufrag:dddd\r\n"),
                     {"video0", "application1"},
                     {"vvvv", "dddd"}},
        IdentityCase{"SectionWithoutItsOwnTakesTheSessions",
                     description("a=ice-ufrag:ssss\r\n" + std::string(kVideo) + "a=mid:video0\r\n" + kApplication +
                                 "a=mid:application1\r\na=ice-ufrag:dddd\r\n"),
                     {"video0", "application1"},
                     {"ssss", "dddd"}},
        IdentityCase{"NeitherMidNorFragment", description(kApplication), {std::nullopt}, {std::nullopt}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace veltor_agent::platform::webrtc
