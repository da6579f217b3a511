// ICE server URLs, as a viewer's settings give them, mapped onto what the
// stack takes (to_stack_ice_servers in webrtc.hpp). Plain text work: nothing
// here needs GStreamer.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "webrtc.hpp"

namespace veltor_agent::platform::webrtc {
namespace {

struct IceUrl {
    std::string scheme;  // stun, stuns, turn or turns
    std::string host;    // an IPv6 address keeps its brackets
    std::uint16_t port = 0;
    std::optional<std::string> transport;
};

bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// RFC 7064 and 7065 URLs: scheme ":" host [":" port] ["?transport=" udp|tcp].
veltor::Result<IceUrl> parse_ice_url(std::string_view url) {
    const auto invalid = [url](std::string why) {
        return veltor::Error(std::move(why)).context("invalid ICE server URL \"" + std::string(url) + "\"");
    };
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return invalid("no scheme");
    IceUrl out;
    out.scheme = std::string(url.substr(0, colon));
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool turn = out.scheme == "turn" || out.scheme == "turns";
    if (!turn && out.scheme != "stun" && out.scheme != "stuns") return invalid("unknown scheme");
    const bool tls = out.scheme.ends_with('s');

    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) rest.remove_prefix(2);
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        rest = rest.substr(0, question);
        if (!turn) return invalid("a STUN URL takes no query");
        if (query != "transport=udp" && query != "transport=tcp") return invalid("unknown query");
        out.transport = std::string(query.substr(query.find('=') + 1));
    }

    std::string_view port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return invalid("unclosed IPv6 address");
        const std::string_view address = rest.substr(1, close - 1);
        if (address.empty() || !std::all_of(address.begin(), address.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
            })) {
            return invalid("bad IPv6 address");
        }
        out.host = std::string(rest.substr(0, close + 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return invalid("text after the address");
            port = rest.substr(1);
            if (port.empty()) return invalid("empty port");
        }
    } else {
        const auto port_colon = rest.find(':');
        out.host = std::string(rest.substr(0, port_colon));
        if (port_colon != std::string_view::npos) {
            port = rest.substr(port_colon + 1);
            if (port.empty()) return invalid("empty port");
        }
        if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), is_host_char)) {
            return invalid("bad host");
        }
    }

    out.port = tls ? 5349 : 3478;
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return invalid("bad port");
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

// Percent-encodes all but the URL's unreserved characters.
std::string url_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

}  // namespace

veltor::Result<StackIceServers> to_stack_ice_servers(const std::vector<IceServer>& servers) {
    StackIceServers out;
    for (const auto& server : servers) {
        for (const auto& text : server.urls) {
            auto url = parse_ice_url(text);
            if (!url) return url.error();
            const std::string address = url->host + ":" + std::to_string(url->port);
            if (url->scheme == "stun") {
                if (out.stun) {
                    out.left_out.push_back(text + " (only one STUN server is used)");
                } else {
                    out.stun = "stun://" + address;
                }
            } else if (url->scheme == "stuns") {
                out.left_out.push_back(text + " (STUN over TLS is not supported)");
            } else if (server.username.empty() && server.credential.empty()) {
                out.left_out.push_back(text + " (a TURN server needs a user name and a credential)");
            } else {
                std::string mapped = url->scheme + "://" + url_encode(server.username) + ":" +
                                     url_encode(server.credential) + "@" + address;
                if (url->transport) mapped += "?transport=" + *url->transport;
                out.turn.push_back(std::move(mapped));
            }
        }
    }
    return out;
}

}  // namespace veltor_agent::platform::webrtc
