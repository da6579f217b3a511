// Registration of hosts and routing of signalling messages between a host
// and the clients that connect to it.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/peer.hpp"
#include "veltor_proto/signal.hpp"

namespace veltor_relay {

inline constexpr std::string_view kIdTaken = "device id is registered to another device";

// A connection's first message makes it a host (`register`) or a client
// (`connect`). A device identifier belongs, for the relay's lifetime, to the
// first public key that proved it: another key is refused even while that
// device is offline, and the same key registering again replaces the old
// connection. A host talks to one client at a time, the one that most
// recently sent `connect` to it.
class Switchboard {
public:
    Switchboard();

    void add(const std::shared_ptr<Peer>& peer);
    void on_text(Peer& peer, std::string_view text);
    void on_closed(Peer& peer);

private:
    struct Device {
        std::string public_key;
        std::weak_ptr<Peer> host;
        std::weak_ptr<Peer> client;
    };

    void first_message(Peer& peer, const veltor_proto::Signal& signal);
    void while_registering(Peer& peer, const veltor_proto::Signal& signal);
    void on_register(Peer& peer, const veltor_proto::Register& message);
    void on_proof(Peer& peer, const veltor_proto::RegisterProof& message);
    void on_connect(Peer& peer, const veltor_proto::Connect& message);
    void from_host(Peer& peer, const veltor_proto::Signal& signal);
    void from_client(Peer& peer, const veltor_proto::Signal& signal);
    void refuse_registration(Peer& peer, const std::string& reason);
    // Forgets `peer` as its device's current client.
    void detach_client(Peer& peer);
    Device* find(std::string_view device_id);

    std::map<std::string, Device, std::less<>> devices_;
    std::vector<std::weak_ptr<Peer>> peers_;
    std::uint64_t clients_ = 0;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace veltor_relay
