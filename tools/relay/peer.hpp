// One WebSocket connection of the relay, host or client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <memory>
#include <string>

#include "veltor_proto/signal.hpp"

namespace veltor_relay {

class Switchboard;

enum class Role { undecided, registering, host, client };

// Its reader hands every text frame to the switchboard; its writer drains the
// outbox, since a Beast stream allows one write at a time. All of it runs on
// the relay's single thread, so nothing here is locked.
class Peer : public std::enable_shared_from_this<Peer> {
public:
    using Socket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    // `socket` has completed its opening handshake.
    Peer(Socket socket, std::string ip, std::string address, std::shared_ptr<Switchboard> switchboard);

    void start();
    // Dropped once the connection is closing or gone.
    void send(const veltor_proto::Signal& signal);
    // Sends the closing handshake after everything queued so far.
    void close();
    bool closing() const { return closing_; }

    const std::string& ip() const { return ip_; }
    const std::string& address() const { return address_; }  // "ip:port", for logs

    // Routing state, kept by the switchboard.
    Role role = Role::undecided;
    std::string device_id;   // host: its own identifier; client: the device it reached
    std::string public_key;  // registering host, lower-case hex
    std::string nonce;       // registering host: the challenge it must sign
    std::string origin;      // client: fixed at its first connect

private:
    // `self` keeps the peer alive for as long as either loop runs.
    boost::asio::awaitable<void> read_loop(std::shared_ptr<Peer> self);
    boost::asio::awaitable<void> write_loop(std::shared_ptr<Peer> self);

    Socket socket_;
    std::string ip_;
    std::string address_;
    std::shared_ptr<Switchboard> switchboard_;
    std::deque<std::string> outbox_;
    boost::asio::steady_timer wake_;
    bool closing_ = false;
    bool ended_ = false;
};

}  // namespace veltor_relay
