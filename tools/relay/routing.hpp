// Which of the clients connected to one device each signalling message
// belongs to, and when a client's connect may reach the host.
//
// A host talks to many clients over one connection, and its messages name no
// client. It keeps one challenge for all of them: each connect it reads
// replaces the challenge before, so a proof can only pass against the latest
// one, and it is counted against the source that challenge was made for. The
// relay therefore gives the host one client at a time to challenge, a turn:
//   - connect: the client waits for its turn. Turns go round the sources
//     (the origins the host files lock-out under) that have clients waiting,
//     and to each source's clients in the order they connected, so that one
//     address opening many connections delays another by one turn at most.
//     When its turn comes its connect goes to the host, and the host's next
//     challenge (auth_required) is for it.
//   - auth: only the client holding the host's current challenge may send
//     it; the host's verdict on it is then pending until an error (refused)
//     or an offer (admitted) arrives. awaiting_approval, the verdict and the
//     offer go to that client, the prover. No other connect goes to the host
//     before the verdict, so that an offer can never go to a client that has
//     not proved the password, and a challenge that the host makes again
//     after a wrong proof reaches the prover.
//   - An auth that answers a challenge the host has since replaced would fail
//     against another client's; the relay drops it and puts the client back
//     in line for a fresh challenge.
//   - A turn ends with the client's auth, when it leaves, or, while others
//     wait, once it has had its challenge for `kAnswerLimit` (or waited
//     `kChallengeLimit` for it).
//   - Sources in good standing go first: a source whose address, or whose
//     network (its /24 for IPv4, /64 for IPv6), held the last turn or let
//     its last challenge run out unanswered waits behind those that did not,
//     its own address counting for more than its network. Without this, a
//     few addresses that connect and never answer hold every turn in
//     `kAnswerLimit` steps, and a viewer waits a turn for each of them. An
//     answer, even a late one, restores the standing; an address whose
//     challenges run out `kLapsesBeforeRefusal` times without an answer in
//     time is turned away for `kRefusal`.
//   - offer: the prover becomes the session's peer. The host's candidates go
//     only to it, and only its answer and candidates reach the host, until it
//     leaves or an offer goes to another client.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltor_proto/signal.hpp"

namespace veltor_relay {

using ClientId = std::uint64_t;

// The start of the refusal that a client of an address turned away for its
// unanswered challenges gets; the seconds until it may come back follow.
inline constexpr std::string_view kUnansweredRefusal = "too many unanswered challenges from this address, try again in ";

class Routing {
public:
    using Clock = std::chrono::steady_clock;

    // The longest a host takes to judge an auth message: its approval prompt
    // waits up to 45 s and the session start that follows fetches ICE servers
    // for up to 3 s. A verdict that has not come by then never will (the host
    // lost its connection, or dropped its session before the offer).
    static constexpr std::chrono::seconds kVerdictLimit{60};
    // A host reads a connect and answers it at once unless it is judging an
    // auth message, and no connect is sent to it then; a challenge that takes
    // longer was lost with a replaced connection.
    static constexpr std::chrono::seconds kChallengeLimit{10};
    // How long a client may hold the host's challenge while others wait. A
    // viewer or agent that knows its secret answers within a round trip; a
    // person still typing the password loses the challenge, and their auth,
    // coming later, asks for a fresh one.
    static constexpr std::chrono::seconds kAnswerLimit{2};
    // Challenges run out in a row, with no answer in time between them,
    // after which an address is turned away. A person typing the password
    // lets one run out and then answers the fresh one at once; a client that
    // only connects never answers.
    static constexpr int kLapsesBeforeRefusal = 3;
    // How long such an address is turned away. Its next challenge that runs
    // out turns it away again: the count starts over only with an answer in
    // time, or once the address has let none run out for `kStandingMemory`.
    static constexpr std::chrono::seconds kRefusal{60};
    // How long a challenge that ran out counts against a source. A challenge
    // runs out at most once per `kAnswerLimit`, so a device remembers at most
    // this over that many addresses, and as many networks.
    static constexpr std::chrono::minutes kStandingMemory{10};

    // A client turned away, and the error text it gets.
    struct Refusal {
        ClientId client;
        std::string message;
    };

    enum class Step {
        forward,
        drop,
        // The client's challenge was replaced: the message is dropped and the
        // client waits for a fresh challenge.
        ask_again,
    };

    // `client`, from `source`, sent connect. True when the connect goes to
    // the host now: the holder of the turn asks again. Otherwise it waits for
    // `next_connect`, or is turned away (see `turned_away`).
    bool connected(ClientId client, const std::string& source, Clock::time_point now);

    // What becomes of a client's message other than connect.
    Step from_client(ClientId client, const veltor_proto::Signal& signal, Clock::time_point now);

    // The client that a host message goes to; nothing drops it.
    std::optional<ClientId> from_host(const veltor_proto::Signal& signal, Clock::time_point now);

    // The client whose connect goes to the host now, if any; ask after every
    // event and at `deadline`.
    std::optional<ClientId> next_connect(Clock::time_point now);

    // The clients turned away since the last call, whose connections end with
    // the refusal; ask after every event. They are no longer in line.
    std::vector<Refusal> turned_away();

    // When a turn may pass to a waiting client without any further message;
    // nothing when no client waits or when only a message can move it on.
    std::optional<Clock::time_point> deadline() const;

    // `client` closed its connection or moved to another device. True when
    // the host was judging its proof: the host is to be told it left.
    bool left(ClientId client, Clock::time_point now);

    // The host registered again over a new connection, and what it had yet
    // to send over the old one is lost. The client whose challenge was still
    // to come, if any, has its connect sent again over the new one.
    std::optional<ClientId> host_replaced(Clock::time_point now);

private:
    struct Source {
        std::string address;
        std::string network;
    };
    // The clients waiting for a turn, one line per source, in the order the
    // sources take their turns among those of the same standing.
    struct Line {
        Source source;
        std::deque<ClientId> clients;
    };
    // What is remembered of an address, or of a network, that let a
    // challenge run out.
    struct Standing {
        bool unanswered = false;  // its last challenge ran out, and no answer came since
        int lapses = 0;           // run out since its last answer in time (addresses only)
        Clock::time_point last_lapse;
        Clock::time_point refused_until;  // addresses only
    };

    bool verdict_pending(Clock::time_point now) const { return verdict_due_ && now < *verdict_due_; }
    bool waiting(ClientId client) const;
    void line_up(ClientId client);
    void leave_line(ClientId client);
    const std::string& source_of(ClientId client) const;
    // Lower goes first.
    int rank(const Line& line) const;
    bool unanswered(const std::string& key) const;
    std::optional<Clock::time_point> refused_until(const std::string& source, Clock::time_point now) const;
    void refuse(ClientId client, Clock::time_point until, Clock::time_point now);
    // `client`'s challenge ran out while others waited.
    void lapsed(ClientId client, Clock::time_point now);
    // `client` answered its challenge, in time or not.
    void answered(ClientId client, bool in_time);

    // The client that the host's next challenges are for, as many as it was
    // sent connects for. One that left is still counted, so that its
    // challenge goes nowhere instead of to the next client.
    struct Expected {
        ClientId client;
        bool present = true;
        int challenges = 1;
        Clock::time_point due;
        bool again = false;  // made again after a wrong proof
        // When the turn it asked again in ends, if others waited then.
        std::optional<Clock::time_point> turn_ends;
    };
    // The client holding the host's current challenge.
    struct Challenged {
        ClientId client;
        Clock::time_point due;
    };

    std::deque<Line> lines_;
    std::map<std::string, Standing> standings_;  // by address, and by network
    Source last_turn_;                           // the source of the client that had it
    std::vector<Refusal> refused_;
    std::map<ClientId, std::string> sources_;
    std::optional<Expected> expected_;
    std::optional<Challenged> challenged_;
    std::optional<ClientId> prover_;
    bool prover_present_ = false;
    std::optional<Clock::time_point> verdict_due_;
    std::optional<ClientId> session_peer_;
};

}  // namespace veltor_relay
