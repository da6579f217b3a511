// Where a client connection goes, read from a server URL: shared by the
// signalling WebSocket (ws, wss) and the ICE endpoint fetch (http, https).
#pragma once

#include <boost/url/parse.hpp>

#include <string>
#include <string_view>

#include "veltor/error.hpp"

namespace veltor_agent::net {

struct ServerAddress {
    bool tls = false;
    std::string host;         // for resolution and certificate checks
    std::string port;
    std::string host_header;  // host and port as written in the URL
    std::string target;       // path and query
};

// Accepts only `plain` and `secure` (which implies TLS) as schemes.
inline veltor::Result<ServerAddress> parse_server_url(std::string_view url, boost::urls::scheme plain,
                                                      boost::urls::scheme secure) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return veltor::Error("invalid server URL: " + parsed.error().message());
    const boost::urls::url_view& u = *parsed;
    ServerAddress address;
    if (u.scheme_id() == secure) {
        address.tls = true;
    } else if (u.scheme_id() != plain) {
        return veltor::Error("unsupported URL scheme '" + std::string(u.scheme()) + "': expected " +
                             std::string(boost::urls::to_string(plain)) + " or " +
                             std::string(boost::urls::to_string(secure)));
    }
    address.host = u.host_address();
    if (address.host.empty()) return veltor::Error("the server URL has no host");
    address.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (address.tls ? "443" : "80");
    address.host_header = std::string(u.encoded_host_and_port());
    address.target = std::string(u.encoded_target());
    if (address.target.empty() || address.target.front() != '/') address.target.insert(0, "/");
    return address;
}

}  // namespace veltor_agent::net
