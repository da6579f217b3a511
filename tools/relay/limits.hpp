// How much of the relay any one peer, source or network, or all of them
// together, can hold.
#pragma once

#include <chrono>
#include <cstddef>

namespace veltor_relay {

// Device identifiers are nine digits; a pinned one may be any text, but no
// sensible one comes near this.
inline constexpr std::size_t kMaxDeviceIdBytes = 64;

// The largest WebSocket message the relay reads. An SDP offer with its
// candidates is a few KB; this leaves room for many more candidates and
// media sections, and keeps what a thousand connections can make the relay
// hold in tens of MB.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// At most `burst` events at once, then one more every `every`.
struct Rate {
    std::size_t burst;
    std::chrono::milliseconds every;
};

struct Limits {
    // Open TCP connections (HTTP and WebSocket) from one address, and from
    // one network (an IPv4 /24 or an IPv6 /64, what one party commonly
    // holds), so that one source cannot take every descriptor of the relay.
    std::size_t connections_per_source = 64;
    std::size_t connections_per_network = 256;
    // Open TCP connections in all; `Relay::start` lowers it to what the
    // process's descriptor limit leaves room for.
    std::size_t connections = 4096;
    // Of `connections`, the ones that only a host registering an identifier
    // already bound to its key may keep: clients and new devices cannot push
    // a known device off the relay. At most half of `connections`.
    std::size_t connections_kept_for_hosts = 512;
    // From its acceptance, how long a connection has to become a host (proved
    // registration) or a client (connect); one that has not by then is
    // closed. Also how long each plain HTTP request may take to arrive.
    std::chrono::milliseconds join_time = std::chrono::seconds(5);
    // Bytes waiting to be written to one peer, and to all the peers of one
    // address. A client that lets more pile up is dropped; a message to a
    // host that would pass it is refused and its sender dropped, so that no
    // client can push a host off the relay.
    std::size_t outbox_bytes = 1 << 20;
    std::size_t outbox_bytes_per_source = 4 << 20;
    // Device identifiers bound to the key that proved them, online and
    // offline together. A binding is never forgotten to make room: once the
    // table is full, new identifiers are refused.
    std::size_t devices = 8192;
    // How long an identifier stays bound to its key after its host's
    // connection ended: a host that is off for days still finds its
    // identifier when it comes back. Bindings live in memory only.
    std::chrono::milliseconds offline_binding = std::chrono::hours(24 * 30);
    // Identifiers newly bound per source address and per network. A host
    // coming back with its key is not counted.
    Rate new_devices_per_source{16, std::chrono::seconds(10)};
    Rate new_devices_per_network{64, std::chrono::seconds(5)};
};

}  // namespace veltor_relay
