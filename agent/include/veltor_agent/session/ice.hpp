// Where a session's STUN and TURN servers come from: the signalling server's
// "/ice" endpoint, else a local configuration from the environment.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "veltor/error.hpp"

namespace veltor_agent::session {

struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
    bool operator==(const IceServer&) const = default;
};

enum class IcePolicy { All, Relay };

// The signalling server's URL: "VELTORA_SERVER", else a relay on this machine.
std::string server_url();

// The ICE endpoint derived from `server_url()` (never from saved settings).
std::string ice_url();

// The local configuration: the STUN entry, then the TURN entry when configured.
std::vector<IceServer> fallback_ice_servers();

IcePolicy ice_policy();

// The entries of an "/ice" reply body; an error when the body is not JSON.
veltor::Result<std::vector<IceServer>> parse_ice_reply(std::string_view body);

// One GET of `url` ("http://" or "https://") with an overall time limit.
boost::asio::awaitable<veltor::Result<std::string>> http_get(std::string url, std::chrono::milliseconds limit);

// The servers for a new session: the endpoint's list when it has entries,
// else the local configuration. Never empty.
boost::asio::awaitable<std::vector<IceServer>> ice_servers();

}  // namespace veltor_agent::session
