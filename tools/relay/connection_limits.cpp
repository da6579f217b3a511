#include "relay/connection_limits.hpp"

#include <algorithm>
#include <utility>

#include "veltor/log.hpp"

namespace veltor_relay {
namespace ip = boost::asio::ip;

namespace {

ip::address plain(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

std::string source_of(const ip::address& address) { return plain(address).to_string(); }

std::string network_of(const ip::address& address) {
    const ip::address source = plain(address);
    if (source.is_v4()) {
        auto bytes = source.to_v4().to_bytes();
        bytes[3] = 0;
        return ip::make_address_v4(bytes).to_string() + "/24";
    }
    auto bytes = source.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return ip::make_address_v6(bytes).to_string() + "/64";
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionLimits> limits, std::string source, std::string network)
    : limits_(std::move(limits)), source_(std::move(source)), network_(std::move(network)) {}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : limits_(std::move(other.limits_)),
      source_(std::move(other.source_)),
      network_(std::move(other.network_)),
      open_place_(std::exchange(other.open_place_, false)),
      outbox_bytes_(std::exchange(other.outbox_bytes_, 0)) {}

ConnectionSlot::~ConnectionSlot() {
    if (limits_) limits_->release(*this);
}

bool ConnectionSlot::take_open_place() {
    if (open_place_) return true;
    if (limits_->open_places_taken_ >= limits_->open_places_) return false;
    ++limits_->open_places_taken_;
    open_place_ = true;
    return true;
}

bool ConnectionSlot::outbox_fits(std::size_t bytes) const {
    const auto it = limits_->sources_.find(source_);
    const std::size_t held = it == limits_->sources_.end() ? 0 : it->second.outbox_bytes;
    return held + bytes <= limits_->outbox_per_source_;
}

void ConnectionSlot::hold_outbox(std::size_t bytes) {
    outbox_bytes_ += bytes;
    limits_->sources_[source_].outbox_bytes += bytes;
}

void ConnectionSlot::release_outbox(std::size_t bytes) {
    bytes = std::min(bytes, outbox_bytes_);
    outbox_bytes_ -= bytes;
    const auto it = limits_->sources_.find(source_);
    if (it != limits_->sources_.end()) it->second.outbox_bytes -= std::min(bytes, it->second.outbox_bytes);
}

ConnectionLimits::ConnectionLimits(const Limits& limits, std::function<void()> released)
    : per_source_(limits.connections_per_source),
      per_network_(limits.connections_per_network),
      total_(limits.connections),
      open_places_(limits.connections - std::min(limits.connections_kept_for_hosts, limits.connections / 2)),
      outbox_per_source_(limits.outbox_bytes_per_source),
      released_(std::move(released)) {}

std::optional<ConnectionSlot> ConnectionLimits::admit(const ip::address& address) {
    std::string source = source_of(address);
    std::string network = network_of(address);
    const auto known = sources_.find(source);
    const auto in_network = networks_.find(network);
    if (known != sources_.end() && known->second.connections >= per_source_) {
        note_refusal(source, Full::source);
        return std::nullopt;
    }
    if (in_network != networks_.end() && in_network->second >= per_network_) {
        note_refusal(source, Full::network);
        return std::nullopt;
    }
    if (total_open_ >= total_) {
        note_refusal(source, Full::relay);
        return std::nullopt;
    }
    ++sources_[source].connections;
    ++networks_[network];
    ++total_open_;
    return ConnectionSlot(shared_from_this(), std::move(source), std::move(network));
}

void ConnectionLimits::release(const ConnectionSlot& slot) {
    if (const auto it = sources_.find(slot.source_); it != sources_.end()) {
        it->second.outbox_bytes -= std::min(slot.outbox_bytes_, it->second.outbox_bytes);
        if (--it->second.connections == 0) sources_.erase(it);
    }
    if (const auto it = networks_.find(slot.network_); it != networks_.end() && --it->second == 0) networks_.erase(it);
    if (slot.open_place_) --open_places_taken_;
    --total_open_;
    if (released_) released_();
}

void ConnectionLimits::note_refusal(const std::string& source, Full full) {
    ++unreported_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report_ < std::chrono::seconds(1)) return;
    const auto log = veltor::log::get("veltor_relay");
    switch (full) {
    case Full::source:
        log->warn("refused a connection from {}: it already has {} open ({} refused since the last report)",
                  source, per_source_, unreported_);
        break;
    case Full::network:
        log->warn("refused a connection from {}: its network already has {} open ({} refused since the last report)",
                  source, per_network_, unreported_);
        break;
    case Full::relay:
        log->warn("refused a connection from {}: {} connections are open ({} refused since the last report)",
                  source, total_, unreported_);
        break;
    }
    last_report_ = now;
    unreported_ = 0;
}

}  // namespace veltor_relay
