// The proxy that update requests go through, from the environment as curl
// and most other programs read it: https_proxy (else HTTPS_PROXY), unless
// no_proxy (else NO_PROXY) names the host. Requests reach the update server
// through an HTTP CONNECT tunnel, so TLS still runs end to end with the
// update server and the proxy sees only its name and port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "veltor/error.hpp"

namespace veltor_desktop::update {

struct Proxy {
    std::string host;  // a name or an address, IPv6 without brackets
    std::string port;
    // "Basic ..." from the user and password in the proxy's URL.
    std::optional<std::string> authorization;

    // "host:port", for messages: never the credentials.
    std::string address() const;
};

// The proxy for a request to `host`: none when no proxy is set or no_proxy
// names the host. A proxy URL without a scheme is taken as http://, one
// without a port as port 1080 (curl's habits). Fails for a URL that cannot
// be used: only plain http:// proxies are supported.
veltor::Result<std::optional<Proxy>> proxy_for(std::string_view host);

// Whether a no_proxy list names `host`: entries separated by commas, each a
// host name that also covers the names below it (a leading dot changes
// nothing), an exact IP address, or "*" for every host. Case is ignored.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

}  // namespace veltor_desktop::update
