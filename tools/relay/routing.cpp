#include "relay/routing.hpp"

#include <variant>

namespace veltor_relay {
using namespace veltor_proto;

void Routing::connected(ClientId client) {
    requester_ = client;
    // Only the requester's auth may reach the host.
    if (held_ && held_->client != client) held_.reset();
}

Routing::Step Routing::from_client(ClientId client, const Signal& signal, Clock::time_point now) {
    if (const auto* auth = std::get_if<Auth>(&signal)) {
        if (requester_ != client) return Step::drop;
        if (verdict_pending(now) && prover_ != client) {
            held_ = Held{client, *auth};
            return Step::hold;
        }
        auth_sent(client, now);
        return Step::forward;
    }
    if (std::holds_alternative<Answer>(signal) || std::holds_alternative<Ice>(signal)) {
        return session_peer_ == client ? Step::forward : Step::drop;
    }
    if (std::holds_alternative<Bye>(signal)) {
        return session_peer_ == client || requester_ == client ? Step::forward : Step::drop;
    }
    // Registration messages and the host's own kinds mean nothing from a client.
    return Step::drop;
}

std::optional<ClientId> Routing::from_host(const Signal& signal, Clock::time_point now) {
    if (std::holds_alternative<AuthRequired>(signal)) return requester_;
    if (std::holds_alternative<AwaitingApproval>(signal)) return prover_;
    if (std::holds_alternative<Error>(signal)) {
        if (verdict_pending(now)) {
            verdict_due_.reset();
            return prover_;
        }
        // Outside an admission the host's errors end its session.
        return session_peer_ ? session_peer_ : requester_;
    }
    if (std::holds_alternative<Offer>(signal)) {
        verdict_due_.reset();
        session_peer_ = prover_;
        return prover_;
    }
    if (std::holds_alternative<Ice>(signal)) return session_peer_;
    return std::nullopt;
}

std::optional<std::pair<ClientId, Auth>> Routing::release(Clock::time_point now) {
    if (!held_ || verdict_pending(now)) return std::nullopt;
    Held held = std::move(*held_);
    held_.reset();
    if (requester_ != held.client) return std::nullopt;
    auth_sent(held.client, now);
    return std::pair{held.client, std::move(held.auth)};
}

void Routing::left(ClientId client) {
    if (requester_ == client) requester_.reset();
    if (session_peer_ == client) session_peer_.reset();
    if (held_ && held_->client == client) held_.reset();
    // A prover that left keeps its place: the verdict on its auth is still to
    // come, and must reach nobody else.
}

void Routing::auth_sent(ClientId client, Clock::time_point now) {
    prover_ = client;
    verdict_due_ = now + kVerdictLimit;
}

}  // namespace veltor_relay
