// One WebSocket connection of the relay, host or client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "relay/connection_limits.hpp"
#include "relay/limits.hpp"
#include "veltor_proto/signal.hpp"

namespace veltor_relay {

class Switchboard;

enum class Role { undecided, registering, host, client };

// How many of one peer's warnings reach the log: the first, then one every
// `kInterval`, so that a peer sending nothing but garbage cannot fill the
// log. The ones left out are counted and reported with the next one written.
class WarningQuota {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{10};

    // Whether the warning at `now` is written; one that is not is counted.
    bool take(Clock::time_point now);
    // The count of those left out since the last one written; it starts
    // again from zero.
    std::size_t left_out() { return std::exchange(left_out_, 0); }

private:
    std::optional<Clock::time_point> last_written_;
    std::size_t left_out_ = 0;
};

// Its reader hands every text frame to the switchboard; its writer drains the
// outbox, since a Beast stream allows one write at a time. All of it runs on
// the relay's single thread, so nothing here is locked.
class Peer : public std::enable_shared_from_this<Peer> {
public:
    using Socket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    using Clock = std::chrono::steady_clock;

    struct Identity {
        std::uint64_t id;    // unique for the relay's lifetime
        std::string source;  // the address, as `source_of` writes it
        std::string address; // "ip:port", for logs
    };

    // `socket` has completed its opening handshake; `slot` counts it as open
    // for as long as the peer lives. A peer that is neither host nor client
    // by `join_by` is dropped.
    Peer(Socket socket, Identity identity, const Limits& limits, ConnectionSlot slot,
         std::shared_ptr<Switchboard> switchboard, Clock::time_point join_by);

    void start();
    // Queues `signal`. False, with nothing queued, when messages are already
    // waiting and this one would take them past the peer's or its source's
    // outbox limit: the peer does not read what it is sent. Once closing,
    // messages are dropped and true returned.
    [[nodiscard]] bool send(const veltor_proto::Signal& signal);
    // Sends the closing handshake after everything queued so far.
    void close();
    // Ends the connection at once, without a handshake, dropping whatever is
    // queued: for a peer that does not read, which a handshake would wait on.
    void drop();
    bool closing() const { return closing_; }

    // Counts the peer among the connections that clients and new devices may
    // hold; false when there is no room left for them.
    bool take_open_place() { return slot_.take_open_place(); }

    std::uint64_t id() const { return identity_.id; }
    const std::string& source() const { return identity_.source; }
    const std::string& network() const { return slot_.network(); }
    const std::string& address() const { return identity_.address; }

    // Routing state, kept by the switchboard.
    Role role = Role::undecided;
    std::string device_id;   // host: its own identifier; client: the device it reached
    std::string public_key;  // registering host, lower-case hex
    std::string nonce;       // registering host: the challenge it must sign
    WarningQuota warnings;   // about the messages it sent

private:
    // `self` keeps the peer alive for as long as either loop runs.
    boost::asio::awaitable<void> read_loop(std::shared_ptr<Peer> self);
    boost::asio::awaitable<void> write_loop(std::shared_ptr<Peer> self);
    void on_join_deadline();

    Socket socket_;
    Identity identity_;
    std::size_t outbox_limit_;
    ConnectionSlot slot_;
    std::shared_ptr<Switchboard> switchboard_;
    std::deque<std::string> outbox_;
    std::size_t outbox_bytes_ = 0;  // queued, and the message being written
    boost::asio::steady_timer wake_;
    boost::asio::steady_timer join_timer_;
    bool closing_ = false;
    bool dropped_ = false;
    bool ended_ = false;
};

}  // namespace veltor_relay
