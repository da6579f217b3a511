// The host's end of its signalling connection: a small interface over the
// WebSocket client, so that the host task can be driven by a fake in tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "veltor/error.hpp"

namespace veltor_agent::host {

// The largest signalling message the host reads. An offer or answer is a few
// kilobytes of SDP and a candidate far less; a megabyte leaves room for any
// real message while bounding what one frame can make the host hold.
inline constexpr std::size_t kMaxSignalMessage = 1024 * 1024;

// One message read from the connection, or why reading stopped.
struct Received {
    boost::system::error_code ec;
    bool text = false;
    std::string data;
};

// One open signalling connection. One read, one write and one ping may be in
// flight at the same time; all calls come from the host task's strand.
class SignalingClient {
public:
    virtual ~SignalingClient() = default;
    // Sends one text frame and completes once it has been handed over.
    virtual boost::asio::awaitable<boost::system::error_code> write_text(const std::string& text) = 0;
    virtual boost::asio::awaitable<boost::system::error_code> ping() = 0;
    // The next message. The host never cancels a read: cancelling a WebSocket
    // read closes the stream. The end of the stream reads as error::eof; a
    // message longer than kMaxSignalMessage ends the connection with
    // errc::message_size.
    virtual boost::asio::awaitable<Received> read() = 0;
    // Drops the connection without a closing handshake; operations in flight
    // complete with an error.
    virtual void drop() = 0;
};

using SignalingResult = veltor::Result<std::unique_ptr<SignalingClient>>;

// Opens a connection to a server URL within a time limit.
using Connector =
    std::function<boost::asio::awaitable<SignalingResult>(std::string url, std::chrono::milliseconds limit)>;

// The WebSocket client: "ws" or "wss" URLs, TLS verified against the system's
// trusted roots, messages of at most kMaxSignalMessage bytes. Resolving,
// connecting, securing and the opening handshake together take at most
// `limit`.
boost::asio::awaitable<SignalingResult> connect_websocket(std::string url, std::chrono::milliseconds limit);

}  // namespace veltor_agent::host
