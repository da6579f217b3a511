// Mapping a viewer's ICE servers onto what the stack takes, from their URLs
// alone: nothing here starts GStreamer.
#include "platform/webrtc.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace veltor_agent::platform::webrtc {
namespace {

struct IceCase {
    const char* name;
    std::vector<IceServer> servers;
    std::optional<std::string> stun;
    std::vector<std::string> turn;
    std::size_t left_out;
};

void PrintTo(const IceCase& test, std::ostream* out) { *out << test.name; }

class IceServerMapping : public ::testing::TestWithParam<IceCase> {};

TEST_P(IceServerMapping, GivesTheStackWhatItTakes) {
    const auto mapped = to_stack_ice_servers(GetParam().servers);
    ASSERT_TRUE(mapped.ok()) << mapped.error().full();
    EXPECT_EQ(mapped->stun, GetParam().stun);
    EXPECT_EQ(mapped->turn, GetParam().turn);
    EXPECT_EQ(mapped->left_out.size(), GetParam().left_out) << testing::PrintToString(mapped->left_out);
    for (const auto& line : mapped->left_out) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IceServerMapping,
    ::testing::Values(
        IceCase{"NoServers", {}, std::nullopt, {}, 0},
        IceCase{"StunDefaultPort", {{{"stun:stun.example.org"}, "", ""}}, "stun://stun.example.org:3478", {}, 0},
        IceCase{"StunWithPort", {{{"stun:192.0.2.1:19302"}, "", ""}}, "stun://192.0.2.1:19302", {}, 0},
        IceCase{"StunIpv6", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, "stun://[2001:db8::1]:3478", {}, 0},
        IceCase{"SecondStunLeftOut",
                {{{"stun:a.example.org", "stun:b.example.org:1"}, "", ""}, {{"stun:c.example.org"}, "", ""}},
                "stun://a.example.org:3478",
                {},
                2},
        IceCase{"StunOverTlsLeftOut", {{{"stuns:stun.example.org"}, "", ""}}, std::nullopt, {}, 1},
        IceCase{"TurnCredentialsEncoded",
                {{{"turn:turn.example.org:3479?transport=tcp"}, "user@home", "s3cret:/+ %"}},
                std::nullopt,
                {"turn://user%40home:s3cret%3A%2F%2B%20%25@turn.example.org:3479?transport=tcp"},
                0},
        IceCase{"TurnsDefaultPort",
                {{{"turns:turn.example.org"}, "u", "s3cret"}},
                std::nullopt,
                {"turns://u:s3cret@turn.example.org:5349"},
                0},
        IceCase{"TurnWithoutCredentialsLeftOut", {{{"turn:turn.example.org"}, "", ""}}, std::nullopt, {}, 1},
        IceCase{"StunAndTurnTogether",
                {{{"stun:s.example.org:3478", "turn:t.example.org:3478?transport=udp"}, "u", "s3cret"}},
                "stun://s.example.org:3478",
                {"turn://u:s3cret@t.example.org:3478?transport=udp"},
                0}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(IceServerMapping, RefusesUrlsThatDoNotParse) {
    for (const std::string url : {"", "stun.example.org", "http://example.org", "stun:", "stun::3478",
                                  "stun:host:0", "stun:host:65536", "stun:host:x", "stun:host?transport=udp",
                                  "turn:host?transport=sctp", "turn:user@host", "stun:[2001:db8::1", "stun:[::1]x"}) {
        const auto mapped = to_stack_ice_servers({{{url}, "u", "p"}});
        EXPECT_FALSE(mapped.ok()) << url;
    }
}

}  // namespace
}  // namespace veltor_agent::platform::webrtc
