// veltora-relay: a signalling server for tests and local use. One port serves
// the WebSocket at "/ws" (host registration and relaying between a host and
// the clients that connect to it), the ICE server list at "/ice" and,
// optionally, the files of one directory for a browser viewer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "relay/limits.hpp"
#include "veltor/error.hpp"

namespace veltor_relay {

inline constexpr std::string_view kUsage =
    "usage: veltora-relay [--listen HOST:PORT] [--ice-servers JSON] [--static DIR]";

// What --help prints, after `kUsage`.
inline constexpr std::string_view kHelp =
    "A signalling relay for Veltora hosts and viewers, for local use and tests.\n"
    "\n"
    "  --listen HOST:PORT   where to listen (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  --ice-servers JSON   the JSON array of ICE servers answered at /ice (default [])\n"
    "  --static DIR         serve the files of DIR, such as the built web interface; its\n"
    "                       config.json without a signalingUrl gets this relay's address\n"
    "  --help               print this and exit\n"
    "\n"
    "The WebSocket for hosts and clients is at /ws. SPDLOG_LEVEL sets the log level.\n";

struct Config {
    std::string listen = "127.0.0.1:8080";  // port 0 picks a free port
    std::string ice_servers = "[]";         // JSON array answered at "/ice"
    std::optional<std::filesystem::path> static_dir;
    Limits limits;  // not on the command line; tests lower them
    bool help = false;  // --help: print the usage and do nothing else
};

// Reads the arguments that follow the program name. Every error is a usage
// error; the values themselves are checked by `Relay::start`.
veltor::Result<Config> parse_command_line(std::span<const std::string> args);

// A running relay: its own io_context on its own thread ("veltor-relay").
// Destroying it stops that thread and drops every connection without a
// closing handshake, as a relay process that ends would.
class Relay {
public:
    // Checks the configuration, binds the listening socket and starts serving.
    // Raises the process's soft descriptor limit as far as the connection
    // limit needs, and lowers that limit to what the descriptors allow.
    static veltor::Result<std::unique_ptr<Relay>> start(const Config& config);

    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The bound address; with port 0 in the configuration, the port picked.
    const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }

private:
    Relay() = default;

    boost::asio::io_context io_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::thread thread_;
};

}  // namespace veltor_relay
