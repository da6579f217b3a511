// Registration of hosts and routing of signalling messages between a host
// and the clients that connect to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/limits.hpp"
#include "relay/peer.hpp"
#include "relay/rate_limit.hpp"
#include "relay/routing.hpp"
#include "veltor_proto/signal.hpp"

namespace veltor_relay {

inline constexpr std::string_view kIdTaken = "device id is registered to another device";
inline constexpr std::string_view kTableFull = "too many devices are registered with this relay";
inline constexpr std::string_view kTooManyNewDevices = "too many new devices from this network, try again later";
inline constexpr std::string_view kRelayFull = "relay is full, try again later";

// A connection's first message makes it a host (`register`) or a client
// (`connect`). A device identifier belongs to the first public key that
// proved it while its host is online and for `Limits::offline_binding` after:
// another key is refused meanwhile, and the same key registering again
// replaces the old connection. A binding is never given up to make room for
// another, and new ones are limited per source address and network, so that
// nobody can crowd a device out of its identifier. Which client each message
// of a device goes to, and when a client's connect goes to the host, is
// `Routing`'s decision.
class Switchboard : public std::enable_shared_from_this<Switchboard> {
public:
    // `executor` runs the timers that pass a device's turn on when a client
    // holds it too long; it is the relay's one thread, like every call here.
    Switchboard(const Limits& limits, boost::asio::any_io_executor executor);

    // A fresh peer identifier.
    std::uint64_t next_id() { return ++ids_; }

    void on_text(Peer& peer, std::string_view text);
    void on_closed(Peer& peer);

private:
    using Clock = std::chrono::steady_clock;

    struct Device {
        std::string public_key;
        std::weak_ptr<Peer> host;
        std::map<ClientId, std::weak_ptr<Peer>> clients;
        Routing routing;
        // Wakes the routing at its deadline; made on first use.
        std::unique_ptr<boost::asio::steady_timer> turn_timer;
        std::optional<Clock::time_point> turn_timer_at;  // what it is set for
        Clock::time_point offline_since{};  // while no host is connected

        // The connected client `id`, or null once it has gone.
        std::shared_ptr<Peer> client(ClientId id) const {
            const auto it = clients.find(id);
            return it == clients.end() ? nullptr : it->second.lock();
        }
    };

    void first_message(Peer& peer, const veltor_proto::Signal& signal);
    void while_registering(Peer& peer, const veltor_proto::Signal& signal);
    void on_register(Peer& peer, const veltor_proto::Register& message);
    void on_proof(Peer& peer, const veltor_proto::RegisterProof& message);
    void on_connect(Peer& peer, const veltor_proto::Connect& message);
    void from_host(Peer& peer, const veltor_proto::Signal& signal);
    void from_client(Peer& peer, const veltor_proto::Signal& signal);
    // Both log the device identifier that the peer named and close the peer
    // after `reason` as an error message.
    void refuse_registration(Peer& peer, const std::string& device_id, const std::string& reason);
    void refuse_client(Peer& peer, const std::string& device_id, const std::string& reason);
    // A new binding of `peer`'s identifier to its key, or null after the
    // peer was refused.
    Device* bind(Peer& peer);
    // Whether a warning about a message from `peer` is within its quota;
    // first reports the ones left out before it.
    bool may_warn(Peer& peer);
    void went_offline(const std::string& device_id, Device& device);
    // Forgets `peer` as a client of its device.
    void detach_client(Peer& peer);
    // Sends the host the connects whose turn has come, refuses the clients
    // that the routing turned away, and sets the timer for the next
    // deadline. Call after every event of the device.
    void advance(const std::string& device_id, Device& device, Peer& host);
    void on_turn_timer(const std::string& device_id);
    // Sends `client`'s connect to its host, with the origin of the relay's
    // choosing.
    void forward_connect(Peer& host, Peer& client);

    // A message for a client (or a registering host); one that does not read
    // what it is sent is dropped.
    void to_peer(Peer& receiver, const veltor_proto::Signal& signal);
    // A message from a client for its host; when the host is that far behind,
    // the client is dropped instead.
    void to_host(Peer& host, const veltor_proto::Signal& signal, Peer& sender);

    // The device bound to `device_id`; a binding kept past its time is
    // forgotten here.
    Device* find(std::string_view device_id);
    // Forgets the bindings kept past their time; false when the table is
    // still full.
    bool forget_expired();

    Limits limits_;
    RateLimit new_per_source_;
    RateLimit new_per_network_;
    boost::asio::any_io_executor executor_;
    std::map<std::string, Device, std::less<>> devices_;
    std::uint64_t ids_ = 0;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace veltor_relay
