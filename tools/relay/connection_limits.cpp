#include "relay/connection_limits.hpp"

#include <utility>

#include "veltor/log.hpp"

namespace veltor_relay {

std::string source_of(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionLimits> limits, std::string source)
    : limits_(std::move(limits)), source_(std::move(source)) {}

ConnectionSlot::~ConnectionSlot() {
    if (limits_) limits_->release(source_);
}

ConnectionLimits::ConnectionLimits(std::size_t per_source, std::size_t total)
    : per_source_(per_source), total_(total) {}

std::optional<ConnectionSlot> ConnectionLimits::admit(const std::string& source) {
    const auto it = open_.find(source);
    const std::size_t from_source = it == open_.end() ? 0 : it->second;
    if (from_source >= per_source_ || total_open_ >= total_) {
        note_refusal(source, from_source >= per_source_);
        return std::nullopt;
    }
    ++open_[source];
    ++total_open_;
    return ConnectionSlot(shared_from_this(), source);
}

void ConnectionLimits::release(const std::string& source) {
    const auto it = open_.find(source);
    if (it == open_.end()) return;
    if (--it->second == 0) open_.erase(it);
    --total_open_;
}

void ConnectionLimits::note_refusal(const std::string& source, bool source_full) {
    ++unreported_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report_ < std::chrono::seconds(1)) return;
    const auto log = veltor::log::get("veltor_relay");
    if (source_full) {
        log->warn("refused a connection from {}: it already has {} open ({} refused since the last report)",
                  source, per_source_, unreported_);
    } else {
        log->warn("refused a connection from {}: {} connections are open ({} refused since the last report)",
                  source, total_, unreported_);
    }
    last_report_ = now;
    unreported_ = 0;
}

}  // namespace veltor_relay
