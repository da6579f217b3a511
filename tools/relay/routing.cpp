#include "relay/routing.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

namespace veltor_relay {
using namespace veltor_proto;

namespace {

// The refusals after which the host challenges the same source again at
// once; its other refusals end the try.
bool rechallenges(const Error& error) {
    return error.message == kInvalidPassword || error.message.starts_with(kTooManyAttempts);
}

// The network of an address: its /24 for IPv4, its /64 for IPv6, the block
// that one subscriber usually holds. A source that is no address is a
// network of its own.
std::string network_of(const std::string& source) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    const ip::address address = ip::make_address(source, ec);
    if (ec) return source;
    if (address.is_v4()) return ip::make_address_v4(address.to_v4().to_uint() & 0xffffff00U).to_string() + "/24";
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return ip::make_address_v6(bytes).to_string() + "/64";
}

}  // namespace

bool Routing::connected(ClientId client, const std::string& source, Clock::time_point now) {
    if (const auto until = refused_until(source, now)) {
        refuse(client, *until, now);
        return false;
    }
    sources_.insert_or_assign(client, source);
    if (expected_ && expected_->client == client) {
        expected_->challenges += 1;
        expected_->due = now + kChallengeLimit;
        return true;
    }
    if (challenged_ && challenged_->client == client) {
        const bool turn_over = now >= challenged_->due && !lines_.empty();
        // Asking again while others wait keeps the turn's end: a client that
        // asked for a fresh challenge every moment would otherwise hold the
        // turn for ever.
        const std::optional<Clock::time_point> turn_ends =
            lines_.empty() ? std::nullopt : std::optional(challenged_->due);
        challenged_.reset();
        if (!turn_over) {
            expected_ = Expected{client, true, 1, now + kChallengeLimit, false, turn_ends};
            return true;
        }
        lapsed(client, now);
        if (refused_until(source, now)) return false;
    }
    line_up(client);
    return false;
}

Routing::Step Routing::from_client(ClientId client, const Signal& signal, Clock::time_point now) {
    if (std::holds_alternative<Auth>(signal)) {
        if (challenged_ && challenged_->client == client) {
            challenged_.reset();
            answered(client, true);
            prover_ = client;
            prover_present_ = true;
            verdict_due_ = now + kVerdictLimit;
            return Step::forward;
        }
        // A fresh challenge is on its way to it, or its verdict is.
        if (expected_ && expected_->client == client) return Step::drop;
        if (prover_ == client && verdict_pending(now)) return Step::drop;
        answered(client, false);
        line_up(client);
        return Step::ask_again;
    }
    if (std::holds_alternative<Answer>(signal) || std::holds_alternative<Ice>(signal)) {
        return session_peer_ == client ? Step::forward : Step::drop;
    }
    if (std::holds_alternative<Bye>(signal)) {
        // The host acts on a bye only while it judges a proof: it then stops
        // asking the person at the device about a requester that has gone.
        // Nobody else may end that question.
        return prover_ == client && verdict_pending(now) ? Step::forward : Step::drop;
    }
    // Registration messages and the host's own kinds mean nothing from a client.
    return Step::drop;
}

std::optional<ClientId> Routing::from_host(const Signal& signal, Clock::time_point now) {
    if (std::holds_alternative<AuthRequired>(signal)) {
        if (!expected_) return std::nullopt;
        const Expected expected = *expected_;
        if (--expected_->challenges > 0) return expected.present ? std::optional(expected.client) : std::nullopt;
        expected_.reset();
        if (!expected.present) return std::nullopt;
        // A challenge made again after a wrong proof holds no turn while
        // others wait: the next connect replaces it at once, and the prover,
        // answering it, is put back in line.
        if (!expected.again || lines_.empty()) {
            challenged_ = Challenged{expected.client, expected.turn_ends.value_or(now + kAnswerLimit)};
        }
        return expected.client;
    }
    if (std::holds_alternative<AwaitingApproval>(signal)) return prover_;
    if (const auto* error = std::get_if<Error>(&signal)) {
        // Sent while the next peer is being admitted, but meant for the peer
        // whose session that admission ends.
        if (error->message == kReplacedText) return session_peer_;
        if (verdict_pending(now)) {
            verdict_due_.reset();
            if (prover_ && rechallenges(*error)) {
                expected_ = Expected{*prover_, prover_present_, 1, now + kChallengeLimit, true};
            }
            return prover_;
        }
        // Outside an admission the host's errors end its session.
        return session_peer_;
    }
    if (std::holds_alternative<Offer>(signal)) {
        verdict_due_.reset();
        session_peer_ = prover_;
        return prover_;
    }
    if (std::holds_alternative<Ice>(signal)) return session_peer_;
    return std::nullopt;
}

std::optional<ClientId> Routing::next_connect(Clock::time_point now) {
    if (lines_.empty() || verdict_pending(now)) return std::nullopt;
    if (expected_ && now < expected_->due) return std::nullopt;
    if (challenged_ && now < challenged_->due) return std::nullopt;
    if (const auto holder = std::exchange(challenged_, std::nullopt)) {
        lapsed(holder->client, now);
        // Those waiting may all have been its own, now turned away.
        if (lines_.empty()) return std::nullopt;
    }
    const auto first = std::min_element(lines_.begin(), lines_.end(),
                                        [this](const Line& a, const Line& b) { return rank(a) < rank(b); });
    Line line = std::move(*first);
    lines_.erase(first);
    const ClientId client = line.clients.front();
    line.clients.pop_front();
    last_turn_ = line.source;
    if (!line.clients.empty()) lines_.push_back(std::move(line));
    expected_ = Expected{client, true, 1, now + kChallengeLimit};
    return client;
}

std::vector<Routing::Refusal> Routing::turned_away() {
    return std::exchange(refused_, {});
}

std::optional<Routing::Clock::time_point> Routing::deadline() const {
    if (lines_.empty()) return std::nullopt;
    std::optional<Clock::time_point> at;
    const auto later = [&at](Clock::time_point t) { at = at ? std::max(*at, t) : t; };
    if (expected_) later(expected_->due);
    if (challenged_) later(challenged_->due);
    if (verdict_due_) later(*verdict_due_);
    return at;
}

bool Routing::left(ClientId client, Clock::time_point now) {
    const bool judged = prover_ == client && prover_present_ && verdict_pending(now);
    leave_line(client);
    sources_.erase(client);
    if (expected_ && expected_->client == client) expected_->present = false;
    if (challenged_ && challenged_->client == client) challenged_.reset();
    if (session_peer_ == client) session_peer_.reset();
    // A prover that left keeps its place: the verdict on its auth is still to
    // come, and must reach nobody else.
    if (prover_ == client) prover_present_ = false;
    return judged;
}

std::optional<ClientId> Routing::host_replaced(Clock::time_point now) {
    const std::optional<Expected> expected = std::exchange(expected_, std::nullopt);
    if (!expected || !expected->present) return std::nullopt;
    expected_ = Expected{expected->client, true, 1, now + kChallengeLimit};
    return expected->client;
}

bool Routing::waiting(ClientId client) const {
    return std::any_of(lines_.begin(), lines_.end(), [client](const Line& line) {
        return std::find(line.clients.begin(), line.clients.end(), client) != line.clients.end();
    });
}

void Routing::line_up(ClientId client) {
    if (waiting(client)) return;
    const std::string& source = source_of(client);
    const auto line = std::find_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.source.address == source; });
    if (line != lines_.end()) {
        line->clients.push_back(client);
    } else {
        lines_.push_back(Line{{source, network_of(source)}, {client}});
    }
}

void Routing::leave_line(ClientId client) {
    for (auto line = lines_.begin(); line != lines_.end(); ++line) {
        if (std::erase(line->clients, client) == 0) continue;
        if (line->clients.empty()) lines_.erase(line);
        return;
    }
}

const std::string& Routing::source_of(ClientId client) const {
    static const std::string unknown;
    const auto known = sources_.find(client);
    return known == sources_.end() ? unknown : known->second;
}

int Routing::rank(const Line& line) const {
    const Source& source = line.source;
    if (source.address == last_turn_.address || unanswered(source.address)) return 2;
    if (source.network == last_turn_.network || unanswered(source.network)) return 1;
    return 0;
}

bool Routing::unanswered(const std::string& key) const {
    const auto standing = standings_.find(key);
    return standing != standings_.end() && standing->second.unanswered;
}

std::optional<Routing::Clock::time_point> Routing::refused_until(const std::string& source,
                                                                  Clock::time_point now) const {
    const auto standing = standings_.find(source);
    if (standing == standings_.end() || now >= standing->second.refused_until) return std::nullopt;
    return standing->second.refused_until;
}

void Routing::refuse(ClientId client, Clock::time_point until, Clock::time_point now) {
    leave_line(client);
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(until - now).count();
    refused_.push_back(Refusal{client, fmt::format("{}{}s", kUnansweredRefusal, seconds)});
}

void Routing::lapsed(ClientId client, Clock::time_point now) {
    std::erase_if(standings_, [now](const auto& entry) {
        return now - entry.second.last_lapse >= kStandingMemory && now >= entry.second.refused_until;
    });
    const std::string source = source_of(client);
    const std::string network = network_of(source);
    if (network != source) standings_.insert_or_assign(network, Standing{true, 0, now, {}});
    Standing& address = standings_[source];
    address.unanswered = true;
    address.last_lapse = now;
    if (++address.lapses < kLapsesBeforeRefusal) return;
    // The client itself, and every other of its address that waits.
    address.refused_until = now + kRefusal;
    refuse(client, address.refused_until, now);
    const auto line = std::find_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.source.address == source; });
    if (line == lines_.end()) return;
    const std::deque<ClientId> others = line->clients;
    for (const ClientId other : others) refuse(other, address.refused_until, now);
}

void Routing::answered(ClientId client, bool in_time) {
    const std::string& source = source_of(client);
    for (const std::string& key : {source, network_of(source)}) {
        const auto standing = standings_.find(key);
        if (standing == standings_.end()) continue;
        standing->second.unanswered = false;
        if (in_time) standing->second.lapses = 0;
    }
}

}  // namespace veltor_relay
