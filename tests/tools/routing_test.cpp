#include "relay/routing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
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

constexpr ClientId A = 1, B = 2, C = 3, D = 4;
// Clients from addresses of the conversation's choosing.
constexpr ClientId X = 11, X2 = 12, X6 = 13, N = 14, N6 = 15, F6 = 16, V = 17, Y = 18;

// One event of a conversation and what the routing must make of it.
struct Connects {
    ClientId client;
    bool at_once = false;  // the connect goes to the host without waiting for a turn
    std::string source;    // empty: an address of the client's own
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
// The client whose connect goes to the host after the event before. Every
// turn that passes must be named by one of these.
struct Turn {
    ClientId client;
};
struct Leaves {
    ClientId client;
    bool tells_host = false;  // the host was judging its proof, and hears of it
};
struct Wait {
    std::chrono::seconds time;
};
// When the routing wants to be asked again without a message, from now.
struct Deadline {
    std::optional<std::chrono::seconds> in;
};
struct HostReplaced {
    std::optional<ClientId> asks_again;  // the client whose connect goes again
};
// A client turned away after the event before, told to come back in
// `seconds`. Every refusal must be named by one of these, in order.
struct TurnedAway {
    ClientId client;
    int seconds;
};
using Event = std::variant<Connects, ClientSends, HostSends, Turn, Leaves, Wait, Deadline, HostReplaced, TurnedAway>;

bool names_an_outcome(const Event& event) {
    return std::holds_alternative<Turn>(event) || std::holds_alternative<TurnedAway>(event);
}

struct Conversation {
    std::string name;
    std::vector<Event> events;
};

void PrintTo(const Conversation& conversation, std::ostream* out) { *out << conversation.name; }

const Auth kProof{"proof", "", false};
const Ice kIce{R"({"candidate":"candidate:1 1 UDP 1 192.0.2.1 5000 typ host"})"};
const Error kWrong{"invalid password"};
const Error kBusy{"device is busy: a person is using it right now"};

AuthRequired challenge(const char* nonce) { return AuthRequired{nonce}; }

template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

class RoutingTest : public ::testing::TestWithParam<Conversation> {};

TEST_P(RoutingTest, SendsEachMessageToTheClientItBelongsTo) {
    Routing routing;
    auto now = Routing::Clock::time_point{} + 1000s;
    // The turn that passed after the last event, as the relay asks after each.
    std::optional<ClientId> turn;
    // The refusals since, as the relay takes them after each.
    std::deque<Routing::Refusal> refused;
    int index = 0;
    for (const Event& event : GetParam().events) {
        SCOPED_TRACE("event " + std::to_string(index++));
        if (!names_an_outcome(event)) {
            ASSERT_EQ(turn, std::nullopt) << "a turn passed that the conversation does not name";
            ASSERT_TRUE(refused.empty()) << "a client was turned away that the conversation does not name";
        }
        std::visit(Overloaded{
                       [&](const Connects& e) {
                           const std::string source = e.source.empty() ? "127.0.0." + std::to_string(e.client) : e.source;
                           EXPECT_EQ(routing.connected(e.client, source, now), e.at_once);
                       },
                       [&](const ClientSends& e) {
                           EXPECT_EQ(routing.from_client(e.client, e.signal, now), e.expected) << write(e.signal);
                       },
                       [&](const HostSends& e) {
                           EXPECT_EQ(routing.from_host(e.signal, now), e.expected) << write(e.signal);
                       },
                       [&](const Turn& e) {
                           EXPECT_EQ(turn, e.client);
                           turn.reset();
                       },
                       [&](const TurnedAway& e) {
                           ASSERT_FALSE(refused.empty()) << "nobody was turned away";
                           EXPECT_EQ(refused.front().client, e.client);
                           EXPECT_EQ(refused.front().message, std::string(veltor_relay::kUnansweredRefusal) +
                                                                  std::to_string(e.seconds) + "s");
                           refused.pop_front();
                       },
                       [&](const Leaves& e) { EXPECT_EQ(routing.left(e.client, now), e.tells_host); },
                       [&](const Wait& e) { now += e.time; },
                       [&](const HostReplaced& e) { EXPECT_EQ(routing.host_replaced(now), e.asks_again); },
                       [&](const Deadline& e) {
                           EXPECT_EQ(routing.deadline(),
                                     e.in ? std::optional(now + *e.in) : std::optional<Routing::Clock::time_point>());
                       },
                   },
                   event);
        if (!names_an_outcome(event)) {
            turn = routing.next_connect(now);
            // One turn at a time.
            if (turn) {
                EXPECT_EQ(routing.next_connect(now), std::nullopt);
            }
            for (auto& refusal : routing.turned_away()) refused.push_back(std::move(refusal));
        }
    }
    EXPECT_EQ(turn, std::nullopt) << "a turn passed after the last event";
    EXPECT_TRUE(refused.empty()) << "a client was turned away after the last event";
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RoutingTest,
    ::testing::Values(
        Conversation{"WrongPasswordThenTheRightOne",
                     {Connects{A}, Turn{A}, HostSends{challenge("n1"), A}, ClientSends{A, kProof, Step::forward},
                      HostSends{kWrong, A}, HostSends{challenge("n2"), A}, ClientSends{A, kProof, Step::forward},
                      HostSends{Offer{"sdp"}, A}, HostSends{kIce, A}, ClientSends{A, Answer{"sdp", "mac"}, Step::forward},
                      ClientSends{A, kIce, Step::forward}}},
        // The fault: the host keeps one challenge, so the second connect
        // replaced the first client's before it could answer, and both
        // challenges went to the client that connected last.
        Conversation{"ClientsTakeTurnsAtTheHostsOneChallenge",
                     {Connects{A}, Turn{A}, Connects{B}, HostSends{challenge("for A"), A},
                      ClientSends{A, kProof, Step::forward}, HostSends{kWrong, A},
                      // Made again for A, and replaced at once by B's.
                      HostSends{challenge("again for A"), A}, Turn{B}, HostSends{challenge("for B"), B},
                      ClientSends{A, kProof, Step::ask_again}, ClientSends{B, kProof, Step::forward},
                      HostSends{Offer{"sdp"}, B}, Turn{A}, HostSends{kIce, B}, HostSends{challenge("fresh for A"), A},
                      ClientSends{A, kProof, Step::forward}, HostSends{Error{"too many attempts, try again in 30s"}, A},
                      // Nobody waits: A may answer the challenge made again.
                      HostSends{challenge("again for A"), A}, ClientSends{A, kProof, Step::forward}}},
        // One address with many connections delays another by one turn: the
        // source that had the turn waits behind those that did not, also
        // when its other clients connected first.
        Conversation{"TurnsGoRoundTheSources",
                     {Connects{A, false, "x"}, Turn{A}, Connects{B, false, "x"}, Connects{C, false, "x"},
                      Connects{D, false, "y"}, HostSends{challenge("n1"), A}, ClientSends{A, kProof, Step::forward},
                      HostSends{kBusy, A}, Turn{D}, HostSends{challenge("n2"), D}, ClientSends{D, kProof, Step::forward},
                      HostSends{kBusy, D}, Turn{B}, HostSends{challenge("n3"), B}, Leaves{B}, Turn{C},
                      HostSends{challenge("n4"), C}}},
        // The fault: ten addresses that connected every moment and never
        // answered held every turn, and a viewer waited one for each of them,
        // past its own limit. One that lets its challenge run out now waits
        // behind those that did not; a person who typed the password too late
        // answers all the same and is not held back for it.
        Conversation{"SourcesThatLetTheirChallengeRunOutWaitBehindOthers",
                     {Connects{X, false, "10.0.1.1"}, Turn{X}, Connects{Y, false, "10.0.2.1"},
                      HostSends{challenge("x1"), X}, Wait{2s}, Turn{Y}, Connects{X, false, "10.0.1.1"},
                      HostSends{challenge("y1"), Y}, Connects{V, false, "10.0.9.1"}, Wait{2s}, Turn{V},
                      Connects{Y, false, "10.0.2.1"}, HostSends{challenge("v1"), V}, Wait{2s}, Turn{X},
                      ClientSends{V, kProof, Step::ask_again}, HostSends{challenge("x2"), X}, Wait{2s}, Turn{V},
                      HostSends{challenge("v2"), V}, ClientSends{V, kProof, Step::forward}, HostSends{Offer{"sdp"}, V},
                      Turn{Y}}},
        // An address of a network (its /24, its /64) that let a challenge run
        // out waits behind other networks, and ahead of the address itself.
        Conversation{"ANetworkThatLetAChallengeRunOutWaitsBehindOthers",
                     {Connects{X, false, "10.0.1.1"}, Turn{X}, Connects{X6, false, "2001:db8:0:1::1"},
                      HostSends{challenge("x"), X}, Wait{2s}, Turn{X6}, Connects{B, false, "10.0.5.1"},
                      HostSends{challenge("x6"), X6}, Wait{2s}, Turn{B}, Connects{X, false, "10.0.1.1"},
                      Connects{X6, false, "2001:db8:0:1::1"}, Connects{N, false, "10.0.1.2"},
                      Connects{N6, false, "2001:db8:0:1:ffff::1"}, Connects{V, false, "10.0.9.1"},
                      Connects{F6, false, "2001:db8:0:2::1"}, HostSends{challenge("b"), B},
                      ClientSends{B, kProof, Step::forward}, HostSends{kBusy, B}, Turn{V}, HostSends{challenge("v"), V},
                      ClientSends{V, kProof, Step::forward}, HostSends{kBusy, V}, Turn{F6},
                      HostSends{challenge("f6"), F6}, Leaves{F6}, Turn{N}, HostSends{challenge("n"), N}, Leaves{N},
                      Turn{N6}, HostSends{challenge("n6"), N6}, Leaves{N6}, Turn{X}}},
        // A late answer keeps the count, one in time starts it over; once
        // turned away, the address's next challenge that runs out turns it
        // away again.
        Conversation{"AnAddressThatLetsItsChallengesRunOutIsTurnedAwayForAWhile",
                     {Connects{X, false, "10.0.1.1"}, Turn{X}, Connects{Y, false, "10.0.2.1"},
                      HostSends{challenge("x1"), X}, Wait{2s}, Turn{Y}, Connects{X, false, "10.0.1.1"},
                      HostSends{challenge("y1"), Y}, ClientSends{Y, kProof, Step::forward}, HostSends{kBusy, Y},
                      Turn{X}, Connects{Y, false, "10.0.2.1"}, HostSends{challenge("x2"), X},
                      ClientSends{X, kProof, Step::forward}, HostSends{kBusy, X}, Turn{Y},
                      Connects{X, false, "10.0.1.1"}, HostSends{challenge("y2"), Y},
                      ClientSends{Y, kProof, Step::forward}, HostSends{kBusy, Y}, Turn{X},
                      Connects{Y, false, "10.0.2.1"}, HostSends{challenge("x3"), X}, Wait{2s}, Turn{Y},
                      ClientSends{X, kProof, Step::ask_again}, HostSends{challenge("y3"), Y},
                      ClientSends{Y, kProof, Step::forward}, HostSends{kBusy, Y}, Turn{X},
                      Connects{Y, false, "10.0.2.1"}, HostSends{challenge("x4"), X}, Wait{2s}, Turn{Y},
                      Connects{X, false, "10.0.1.1"}, HostSends{challenge("y4"), Y},
                      ClientSends{Y, kProof, Step::forward}, HostSends{kBusy, Y}, Turn{X},
                      Connects{X2, false, "10.0.1.1"}, Connects{Y, false, "10.0.2.1"}, HostSends{challenge("x5"), X},
                      Wait{2s}, TurnedAway{X, 60}, TurnedAway{X2, 60}, Turn{Y}, HostSends{challenge("y5"), Y},
                      Connects{X, false, "10.0.1.1"}, TurnedAway{X, 60}, Wait{30s}, Connects{X2, false, "10.0.1.1"},
                      TurnedAway{X2, 30}, Wait{30s}, Connects{X, false, "10.0.1.1"}, Turn{X},
                      Connects{Y, false, "10.0.2.1"}, HostSends{challenge("x6"), X}, Wait{2s}, TurnedAway{X, 60},
                      Turn{Y}}},
        Conversation{"WaitingClientsKeepTheirPlaceInLine",
                     {Connects{A}, Turn{A}, Connects{B}, Connects{C}, Connects{B}, Leaves{A},
                      HostSends{challenge("for A"), std::nullopt}, Turn{B},
                      HostSends{challenge("n1"), B}, ClientSends{B, kProof, Step::forward},
                      HostSends{Error{"connection was not approved on the device"}, B}, Turn{C},
                      HostSends{challenge("n2"), C}, Leaves{C}, Deadline{std::nullopt}}},
        Conversation{"AClientHoldingItsChallengeLosesItsTurnWhileOthersWait",
                     {Connects{A}, Turn{A}, Deadline{std::nullopt}, HostSends{challenge("n1"), A},
                      Deadline{std::nullopt}, Connects{B}, Deadline{2s}, Wait{1s}, Wait{1s}, Turn{B},
                      HostSends{challenge("n2"), B}, ClientSends{A, kProof, Step::ask_again},
                      ClientSends{B, kProof, Step::forward},
                      HostSends{kBusy, B}, Turn{A},
                      HostSends{challenge("n3"), A}, ClientSends{A, kProof, Step::forward}}},
        Conversation{"AClientAloneKeepsItsChallengeForAsLongAsItLikes",
                     {Connects{A}, Turn{A}, HostSends{challenge("n1"), A}, Wait{600s},
                      ClientSends{A, kProof, Step::forward}, HostSends{Offer{"sdp"}, A}}},
        Conversation{"TheHolderOfTheTurnMayAskAgain",
                     {Connects{A}, Turn{A}, Connects{A, true}, Connects{B}, HostSends{challenge("n1"), A},
                      // Its second challenge replaces the first.
                      ClientSends{A, kProof, Step::drop}, HostSends{challenge("n2"), A},
                      ClientSends{A, kProof, Step::forward}, HostSends{Offer{"sdp"}, A}, Turn{B}}},
        // The fault: each connect of the holder made its turn start over, so
        // a client asking again every moment kept the others out for ever.
        Conversation{"AskingAgainWhileOthersWaitDoesNotLengthenTheTurn",
                     {Connects{A}, Turn{A}, HostSends{challenge("n1"), A}, Connects{B}, Deadline{2s}, Wait{1s},
                      Connects{A, true}, HostSends{challenge("n2"), A}, Deadline{1s}, Wait{1s}, Turn{B},
                      HostSends{challenge("n3"), B}, ClientSends{A, kProof, Step::ask_again},
                      ClientSends{B, kProof, Step::forward}}},
        Conversation{"AChallengeForAClientThatLeftGoesToNobody",
                     {Connects{A}, Turn{A}, Connects{B}, Leaves{A}, Deadline{10s}, HostSends{challenge("n1"), std::nullopt},
                      Turn{B}, HostSends{challenge("n2"), B}}},
        Conversation{"AChallengeLostWithAReplacedConnectionIsAskedForAgain",
                     {Connects{A}, Turn{A}, HostReplaced{A}, Connects{B}, HostSends{challenge("n1"), A},
                      ClientSends{A, kProof, Step::forward}, HostReplaced{std::nullopt}, HostSends{Offer{"sdp"}, A},
                      Turn{B}, Leaves{B}, HostReplaced{std::nullopt}, HostSends{challenge("n2"), std::nullopt}}},
        Conversation{"AChallengeThatNeverComesHoldsTheTurnForItsLimit",
                     {Connects{A}, Turn{A}, Connects{B}, Wait{9s}, Wait{1s}, Turn{B}, HostSends{challenge("n"), B}}},
        // The fault: a client that only knows the device id connected while
        // the first waited for approval, and received its offer and candidates.
        Conversation{"OfferGoesToTheProverNotToALaterClient",
                     {Connects{A}, Turn{A}, HostSends{challenge("n1"), A}, ClientSends{A, kProof, Step::forward},
                      HostSends{AwaitingApproval{}, A}, Connects{B}, Deadline{60s}, HostSends{Offer{"sdp"}, A},
                      Turn{B}, HostSends{kIce, A}, HostSends{challenge("n2"), B}, HostSends{kIce, A}}},
        Conversation{"LaterClientCannotSpeakForTheSession",
                     {Connects{A}, Turn{A}, HostSends{challenge("n1"), A}, ClientSends{A, kProof, Step::forward},
                      HostSends{Offer{"sdp"}, A}, Connects{B}, Turn{B}, HostSends{challenge("n2"), B},
                      ClientSends{B, Answer{"sdp", "mac"}, Step::drop}, ClientSends{B, kIce, Step::drop},
                      ClientSends{A, kIce, Step::forward}, ClientSends{B, kProof, Step::forward},
                      HostSends{kWrong, B}, HostSends{challenge("n3"), B}, HostSends{kIce, A},
                      // An error outside an admission ends the session.
                      HostSends{Error{"capture failed"}, A}}},
        Conversation{"AVerdictThatNeverComesHoldsConnectsForItsLimit",
                     {Connects{A}, Turn{A}, HostSends{challenge("n1"), A}, ClientSends{A, kProof, Step::forward},
                      Connects{B}, ClientSends{A, kProof, Step::drop}, Wait{59s}, Wait{1s}, Turn{B},
                      HostSends{challenge("n2"), B}}},
        // Its verdict is still to come and must reach nobody else.
        Conversation{"AProverThatLeftGetsItsVerdictNowhere",
                     {Connects{A}, Turn{A}, HostSends{challenge("n1"), A}, ClientSends{A, kProof, Step::forward},
                      Leaves{A, true}, Connects{B}, HostSends{AwaitingApproval{}, A}, HostSends{Offer{"sdp"}, A},
                      Turn{B}, HostSends{kIce, A}, HostSends{challenge("n2"), B}, ClientSends{B, kProof, Step::forward},
                      HostSends{kWrong, B}, Leaves{B}, Connects{C}, HostSends{challenge("again for B"), std::nullopt},
                      Turn{C}, HostSends{challenge("n3"), C}}},
        Conversation{"ASecondPersonWhoProvesTakesOverTheSession",
                     {Connects{A}, Turn{A}, HostSends{challenge("n1"), A}, ClientSends{A, kProof, Step::forward},
                      HostSends{Offer{"sdp"}, A}, Connects{B}, Turn{B}, HostSends{challenge("n2"), B},
                      ClientSends{B, kProof, Step::forward}, HostSends{Offer{"sdp2"}, B}, HostSends{kIce, B},
                      ClientSends{A, kIce, Step::drop}, ClientSends{B, kIce, Step::forward}}},
        Conversation{"SessionPeerThatLeftGetsNothingMore",
                     {Connects{A}, Turn{A}, HostSends{challenge("n1"), A}, ClientSends{A, kProof, Step::forward},
                      HostSends{Offer{"sdp"}, A}, Leaves{A}, HostSends{kIce, std::nullopt},
                      HostSends{Error{"ended"}, std::nullopt}}},
        Conversation{"OnlyWhatAClientMaySendReachesTheHost",
                     {ClientSends{A, Bye{}, Step::drop}, Connects{A}, Turn{A}, ClientSends{A, Bye{}, Step::drop},
                      ClientSends{A, Register{"123456789", ""}, Step::drop}, ClientSends{A, Offer{"sdp"}, Step::drop},
                      ClientSends{A, AuthRequired{"n"}, Step::drop}, ClientSends{A, Error{"x"}, Step::drop},
                      ClientSends{A, Answer{"sdp", "mac"}, Step::drop}, HostSends{Registered{}, std::nullopt},
                      HostSends{Connect{"123456789", "o"}, std::nullopt}, HostSends{Ice{"c"}, std::nullopt},
                      HostSends{Offer{"sdp"}, std::nullopt}, HostSends{challenge("n"), A},
                      // A challenge nobody asked for goes nowhere.
                      HostSends{challenge("stray"), std::nullopt}}},
        // The host tells the peer it replaces why its session ends while it
        // admits the next one; that notice is not the new prover's verdict.
        Conversation{"TheReplacedPeerIsToldWhileTheNextIsAdmitted",
                     {Connects{A}, Turn{A}, HostSends{challenge("n1"), A}, ClientSends{A, kProof, Step::forward},
                      HostSends{Offer{"sdp"}, A}, Connects{B}, Turn{B}, HostSends{challenge("n2"), B},
                      ClientSends{B, kProof, Step::forward}, Connects{C},
                      HostSends{Error{std::string(kReplacedText)}, A}, HostSends{Offer{"sdp2"}, B}, Turn{C},
                      HostSends{challenge("n3"), C}}},
        // While the person at the device is asked about A, only A's leaving
        // may end the question; the host's refusal then passes the turn on.
        Conversation{"ARequesterThatLeavesWhileAskedAboutEndsTheQuestion",
                     {Connects{A}, Turn{A}, HostSends{challenge("n1"), A}, ClientSends{A, kProof, Step::forward},
                      HostSends{Offer{"sdp"}, A}, Connects{B}, Turn{B}, HostSends{challenge("n2"), B},
                      ClientSends{B, kProof, Step::forward}, HostSends{AwaitingApproval{}, B}, Connects{C},
                      ClientSends{A, Bye{}, Step::drop}, ClientSends{C, Bye{}, Step::drop}, Leaves{C},
                      Connects{D}, Leaves{B, true},
                      HostSends{Error{"connection was not approved on the device"}, B}, Turn{D},
                      HostSends{challenge("n3"), D}}}),
    [](const auto& test) { return test.param.name; });

}  // namespace
