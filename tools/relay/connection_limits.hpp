// Counts the relay's open connections per source address, per network and in
// all, and the bytes waiting to be written to each source.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "relay/limits.hpp"

namespace veltor_relay {

// The text that names a source: its address, with an IPv4 address that
// reached an IPv6 socket written in its IPv4 form, so that one machine has
// one text whatever socket it came through. Hosts file lock-outs, denials and
// activity records under it, and the approval prompt shows it.
std::string source_of(const boost::asio::ip::address& address);

// The text that names a source's network: its IPv4 /24 ("192.0.2.0/24") or
// its IPv6 /64 ("2001:db8:1:2::/64").
std::string network_of(const boost::asio::ip::address& address);

class ConnectionLimits;

// One admitted connection; its counts go down when it is destroyed.
class ConnectionSlot {
public:
    ConnectionSlot(std::shared_ptr<ConnectionLimits> limits, std::string source, std::string network);
    ~ConnectionSlot();
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    const std::string& source() const { return source_; }
    const std::string& network() const { return network_; }

    // Counts the connection among those that clients and new devices may
    // hold, once; false when those are all taken (the rest are kept for
    // hosts of known devices).
    bool take_open_place();

    // Whether `bytes` more waiting for this connection keep its source
    // within its limit; `hold_outbox` counts them (also past the limit),
    // `release_outbox` once they are written or dropped.
    bool outbox_fits(std::size_t bytes) const;
    void hold_outbox(std::size_t bytes);
    void release_outbox(std::size_t bytes);

private:
    friend class ConnectionLimits;
    std::shared_ptr<ConnectionLimits> limits_;
    std::string source_;
    std::string network_;
    bool open_place_ = false;
    std::size_t outbox_bytes_ = 0;
};

// Used on the relay's one thread only.
class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
public:
    // `released` is called whenever a connection ends.
    explicit ConnectionLimits(const Limits& limits, std::function<void()> released = {});

    // A slot for one more connection from `address`, or nothing when its
    // source, its network or the relay holds as many as it may. Refusals are
    // logged, at most once a second.
    std::optional<ConnectionSlot> admit(const boost::asio::ip::address& address);

    std::size_t open() const { return total_open_; }

private:
    friend class ConnectionSlot;
    struct Source {
        std::size_t connections = 0;
        std::size_t outbox_bytes = 0;
    };
    enum class Full { source, network, relay };

    void release(const ConnectionSlot& slot);
    void note_refusal(const std::string& source, Full full);

    std::size_t per_source_;
    std::size_t per_network_;
    std::size_t total_;
    std::size_t open_places_;
    std::size_t outbox_per_source_;
    std::function<void()> released_;
    std::size_t total_open_ = 0;
    std::size_t open_places_taken_ = 0;
    std::map<std::string, Source, std::less<>> sources_;
    std::map<std::string, std::size_t, std::less<>> networks_;
    std::chrono::steady_clock::time_point last_report_{};
    std::size_t unreported_ = 0;
};

}  // namespace veltor_relay
