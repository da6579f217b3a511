// Which of the clients connected to one device each signalling message
// belongs to.
//
// A host talks to many clients over one connection, and its messages name no
// client. The host answers the messages it reads in order, one at a time, but
// sends its session's offer and candidates from a queue of their own, so a
// reply may come after the host has read the next client's message. The
// relay therefore follows the conversation:
//   - connect: the sender becomes the requester; the host's next challenge
//     (auth_required) is for it. Only the requester may send auth.
//   - auth: the sender becomes the prover, and the host's verdict on it is
//     pending until an error (refused) or an offer (admitted) arrives.
//     awaiting_approval, the verdict and the offer go to the prover. Another
//     client's auth is held back while a verdict is pending, so that an offer
//     can never go to a client that has not proved the password.
//   - offer: the prover becomes the session's peer. The host's candidates go
//     only to it, and only its answer and candidates reach the host, until it
//     leaves or an offer goes to another client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "veltor_proto/signal.hpp"

namespace veltor_relay {

using ClientId = std::uint64_t;

class Routing {
public:
    using Clock = std::chrono::steady_clock;

    // The longest a host takes to judge an auth message: its approval prompt
    // waits up to 45 s and the session start that follows fetches ICE servers
    // for up to 3 s. A verdict that has not come by then never will (the host
    // lost its connection, or dropped its session before the offer).
    static constexpr std::chrono::seconds kVerdictLimit{60};

    enum class Step { forward, hold, drop };

    // `client` sent connect, which always goes to the host.
    void connected(ClientId client);

    // What becomes of a client's message other than connect. A held auth
    // message is kept here until `release` hands it out.
    Step from_client(ClientId client, const veltor_proto::Signal& signal, Clock::time_point now);

    // The client that a host message goes to; nothing drops it.
    std::optional<ClientId> from_host(const veltor_proto::Signal& signal, Clock::time_point now);

    // The held auth message, once it may go to the host; ask after every event.
    std::optional<std::pair<ClientId, veltor_proto::Auth>> release(Clock::time_point now);

    // `client` closed its connection or moved to another device.
    void left(ClientId client);

private:
    bool verdict_pending(Clock::time_point now) const { return verdict_due_ && now < *verdict_due_; }
    void auth_sent(ClientId client, Clock::time_point now);

    struct Held {
        ClientId client;
        veltor_proto::Auth auth;
    };

    std::optional<ClientId> requester_;
    std::optional<ClientId> prover_;
    std::optional<ClientId> session_peer_;
    std::optional<Clock::time_point> verdict_due_;
    std::optional<Held> held_;
};

}  // namespace veltor_relay
