// How much of the relay any one peer, or all of them together, can hold.
#pragma once

#include <chrono>
#include <cstddef>

namespace veltor_relay {

// Device identifiers are nine digits; a pinned one may be any text, but no
// sensible one comes near this.
inline constexpr std::size_t kMaxDeviceIdBytes = 64;

struct Limits {
    // Open TCP connections (HTTP and WebSocket) from one address, so that one
    // source cannot take every descriptor of the relay.
    std::size_t connections_per_source = 64;
    // Open TCP connections in all; `Relay::start` lowers it to what the
    // process's descriptor limit leaves room for.
    std::size_t connections = 4096;
    // Bytes waiting to be written to one peer. A client that lets more pile up
    // is dropped; a message to a host that would pass it is refused and its
    // sender dropped, so that no client can push a host off the relay.
    std::size_t outbox_bytes = 4 << 20;
    // Device identifiers bound to the key that proved them, online and
    // offline together. Kept above `connections`, so that room can always be
    // made by forgetting an offline device.
    std::size_t devices = 8192;
    // How long an identifier stays bound to its key after its host's
    // connection ended: long enough for the host to come back from a lost
    // connection or a restart, short enough that a device that got a new key
    // can have its identifier again.
    std::chrono::milliseconds offline_binding = std::chrono::minutes(10);
};

}  // namespace veltor_relay
