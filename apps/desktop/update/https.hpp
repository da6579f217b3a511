// The update client's HTTPS requests: certificates checked against the
// system's trust store and the URL's host name, and every step bounded so
// that a stalled or hostile server can neither hang a command nor fill
// memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "veltor/error.hpp"

namespace veltor_desktop::update::https {

struct Limits {
    // Name resolution, TCP connection and TLS handshake together.
    std::chrono::milliseconds connect{std::chrono::seconds(15)};
    // Each write and each read of a download: a slow but moving download
    // goes on, a silent server is given up.
    std::chrono::milliseconds read{std::chrono::seconds(30)};
    // The whole download, connection included: a server that sends a byte
    // now and then keeps every read alive and would hold the installation
    // forever. A package of tens of megabytes needs a tenth of this on a
    // link of a few hundred kilobytes a second.
    std::chrono::milliseconds download{std::chrono::minutes(30)};
    // The whole manifest exchange: a manifest is a few hundred bytes, so a
    // server that trickles it is as good as stalled.
    std::chrono::milliseconds manifest{std::chrono::seconds(30)};
    // Far above any real manifest (version, notes, a few platforms).
    std::size_t manifest_bytes = std::size_t{1} << 20;
    // The package is held in memory until verified: a bundle of the program
    // and its assets is tens of megabytes, so this leaves ample room while
    // bounding what a server can make us hold.
    std::uint64_t package_bytes = std::uint64_t{256} << 20;
};

struct TextReply {
    unsigned status = 0;
    std::string body;
};

// GET with the given Accept header; the body is read whole unless the status
// is 204 or outside 200 to 299. Fails for a non-https URL, a failed
// connection, a body over `limits.manifest_bytes` or when the exchange
// outlasts `limits.manifest`.
boost::asio::awaitable<veltor::Result<TextReply>> get_text(boost::urls::url_view url, const Limits& limits);

// Called once per piece read from the network: its length and the announced
// length of the whole body (none without a valid Content-Length).
using OnPiece = std::function<void(std::size_t bytes, std::optional<std::uint64_t> total)>;

// GET of a package: a status outside 200 to 299 fails before any piece is
// reported; a body larger than its Content-Length or than
// `limits.package_bytes` is refused, as is one that ends early or is still
// arriving when `limits.download` has passed.
boost::asio::awaitable<veltor::Result<std::vector<std::uint8_t>>> download(boost::urls::url_view url,
                                                                            const Limits& limits,
                                                                            const OnPiece& on_piece);

}  // namespace veltor_desktop::update::https
