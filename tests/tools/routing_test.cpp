#include "relay/routing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace veltor_proto;
using veltor_relay::ClientId;
using veltor_relay::Routing;
using Step = Routing::Step;

constexpr ClientId A = 1, B = 2, C = 3;

// One event of a conversation and what the routing must make of it.
struct ConnectFrom {
    ClientId client;
};
struct ClientSends {
    ClientId client;
    Signal signal;
    Step expected;
};
struct HostSends {
    Signal signal;
    std::optional<ClientId> expected;  // the client that gets it
};
// The held auth message that must go to the host now, if any.
struct Releases {
    std::optional<ClientId> expected;
};
struct Leaves {
    ClientId client;
};
struct Wait {
    std::chrono::seconds time;
};
using Event = std::variant<ConnectFrom, ClientSends, HostSends, Releases, Leaves, Wait>;

struct Conversation {
    std::string name;
    std::vector<Event> events;
};

void PrintTo(const Conversation& conversation, std::ostream* out) { *out << conversation.name; }

const Auth kProof{"proof", "", false};
const Ice kIce{R"({"candidate":"candidate:1 1 UDP 1 192.0.2.1 5000 typ host"})"};

template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

class RoutingTest : public ::testing::TestWithParam<Conversation> {};

TEST_P(RoutingTest, SendsEachMessageToTheClientItBelongsTo) {
    Routing routing;
    auto now = Routing::Clock::time_point{} + 1000s;
    int index = 0;
    for (const Event& event : GetParam().events) {
        SCOPED_TRACE("event " + std::to_string(index++));
        std::visit(Overloaded{
                       [&](const ConnectFrom& e) { routing.connected(e.client); },
                       [&](const ClientSends& e) {
                           EXPECT_EQ(routing.from_client(e.client, e.signal, now), e.expected) << write(e.signal);
                       },
                       [&](const HostSends& e) {
                           EXPECT_EQ(routing.from_host(e.signal, now), e.expected) << write(e.signal);
                       },
                       [&](const Releases& e) {
                           const auto released = routing.release(now);
                           EXPECT_EQ(released ? std::optional(released->first) : std::nullopt, e.expected);
                           if (released) {
                               EXPECT_EQ(released->second, kProof);
                           }
                       },
                       [&](const Leaves& e) { routing.left(e.client); },
                       [&](const Wait& e) { now += e.time; },
                   },
                   event);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RoutingTest,
    ::testing::Values(
        Conversation{"WrongPasswordThenTheRightOne",
                     {ConnectFrom{A}, HostSends{AuthRequired{"n1"}, A}, ClientSends{A, kProof, Step::forward},
                      HostSends{Error{"invalid password"}, A}, HostSends{AuthRequired{"n2"}, A},
                      ClientSends{A, kProof, Step::forward}, HostSends{Offer{"sdp"}, A}, HostSends{kIce, A},
                      ClientSends{A, Answer{"sdp", "mac"}, Step::forward}, ClientSends{A, kIce, Step::forward}}},
        // The fault: a client that only knows the device id connected while
        // the first waited for approval, and received its offer and candidates.
        Conversation{"OfferGoesToTheProverNotToALaterClient",
                     {ConnectFrom{A}, HostSends{AuthRequired{"n1"}, A}, ClientSends{A, kProof, Step::forward},
                      HostSends{AwaitingApproval{}, A}, ConnectFrom{B}, HostSends{Offer{"sdp"}, A},
                      HostSends{kIce, A}, HostSends{AuthRequired{"n2"}, B}, HostSends{kIce, A}}},
        Conversation{"LaterClientCannotSpeakForTheSession",
                     {ConnectFrom{A}, HostSends{AuthRequired{"n1"}, A}, ClientSends{A, kProof, Step::forward},
                      HostSends{Offer{"sdp"}, A}, ConnectFrom{B}, HostSends{AuthRequired{"n2"}, B},
                      ClientSends{B, Answer{"sdp", "mac"}, Step::drop}, ClientSends{B, kIce, Step::drop},
                      ClientSends{A, kProof, Step::drop}, ClientSends{A, kIce, Step::forward},
                      ClientSends{B, kProof, Step::forward}, HostSends{Error{"invalid password"}, B},
                      HostSends{AuthRequired{"n3"}, B}, HostSends{kIce, A},
                      // An error outside an admission ends the session.
                      HostSends{Error{"capture failed"}, A}}},
        // The host read the next client's connect before its queue sent the
        // offer; that client's auth waits until the offer has gone.
        Conversation{"AuthWaitsWhileAnotherIsJudged",
                     {ConnectFrom{A}, HostSends{AuthRequired{"n1"}, A}, ClientSends{A, kProof, Step::forward},
                      ConnectFrom{B}, HostSends{AuthRequired{"n2"}, B}, ClientSends{B, kProof, Step::hold},
                      Releases{std::nullopt}, ClientSends{B, Bye{}, Step::forward}, HostSends{Offer{"sdp"}, A},
                      Releases{B}, Releases{std::nullopt}, HostSends{Error{"invalid password"}, B},
                      HostSends{kIce, A}}},
        Conversation{"AnErrorEndsTheWaitToo",
                     {ConnectFrom{A}, HostSends{AuthRequired{"n1"}, A}, ClientSends{A, kProof, Step::forward},
                      ConnectFrom{B}, HostSends{AuthRequired{"n2"}, B}, ClientSends{B, kProof, Step::hold},
                      HostSends{Error{"could not start session"}, A}, Releases{B}, HostSends{Offer{"sdp"}, B}}},
        Conversation{"HeldAuthOfAReplacedClientIsDropped",
                     {ConnectFrom{A}, ClientSends{A, kProof, Step::forward}, ConnectFrom{B},
                      ClientSends{B, kProof, Step::hold}, ConnectFrom{C}, HostSends{Error{"invalid password"}, A},
                      Releases{std::nullopt}, ClientSends{B, kProof, Step::drop}}},
        Conversation{"HeldAuthOfAClientThatLeftIsDropped",
                     {ConnectFrom{A}, ClientSends{A, kProof, Step::forward}, ConnectFrom{B},
                      ClientSends{B, kProof, Step::hold}, Leaves{B}, HostSends{Offer{"sdp"}, A},
                      Releases{std::nullopt}}},
        Conversation{"AVerdictThatNeverComesHoldsNoAuthForLong",
                     {ConnectFrom{A}, ClientSends{A, kProof, Step::forward}, ConnectFrom{B},
                      ClientSends{B, kProof, Step::hold}, Wait{59s}, Releases{std::nullopt}, Wait{1s},
                      Releases{B}, HostSends{Error{"invalid password"}, B}}},
        // Its verdict is still to come and must not reach the next prover.
        Conversation{"AProverThatLeftGetsItsOfferNowhere",
                     {ConnectFrom{A}, ClientSends{A, kProof, Step::forward}, Leaves{A}, ConnectFrom{B},
                      ClientSends{B, kProof, Step::hold}, HostSends{AwaitingApproval{}, A}, HostSends{Offer{"sdp"}, A},
                      HostSends{kIce, A}, Releases{B}, HostSends{Offer{"sdp2"}, B}, HostSends{kIce, B}}},
        Conversation{"ASecondPersonWhoProvesTakesOverTheSession",
                     {ConnectFrom{A}, ClientSends{A, kProof, Step::forward}, HostSends{Offer{"sdp"}, A},
                      ConnectFrom{B}, ClientSends{B, kProof, Step::forward}, HostSends{Offer{"sdp2"}, B},
                      HostSends{kIce, B}, ClientSends{A, kIce, Step::drop}, ClientSends{B, kIce, Step::forward}}},
        Conversation{"SessionPeerThatLeftGetsNothingMore",
                     {ConnectFrom{A}, ClientSends{A, kProof, Step::forward}, HostSends{Offer{"sdp"}, A},
                      Leaves{A}, HostSends{kIce, std::nullopt}, HostSends{Error{"ended"}, std::nullopt}}},
        Conversation{"OnlyWhatAClientMaySendReachesTheHost",
                     {ClientSends{A, kProof, Step::drop}, ClientSends{A, Bye{}, Step::drop}, ConnectFrom{A},
                      ClientSends{A, Bye{}, Step::forward},
                      ClientSends{A, Register{"123456789", ""}, Step::drop},
                      ClientSends{A, Offer{"sdp"}, Step::drop}, ClientSends{A, AuthRequired{"n"}, Step::drop},
                      ClientSends{A, Error{"x"}, Step::drop}, ClientSends{A, Answer{"sdp", "mac"}, Step::drop},
                      HostSends{Registered{}, std::nullopt}, HostSends{Connect{"123456789", "o"}, std::nullopt},
                      HostSends{Ice{"c"}, std::nullopt}, HostSends{Offer{"sdp"}, std::nullopt}}}),
    [](const auto& test) { return test.param.name; });

}  // namespace
