#include "relay/switchboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <variant>

#include "veltor/crypto.hpp"
#include "veltor/log.hpp"

namespace veltor_relay {
namespace crypto = veltor::crypto;
using namespace veltor_proto;

namespace {

std::string fresh_nonce() {
    std::array<std::uint8_t, 16> bytes{};
    crypto::random_bytes(bytes);
    return crypto::hex_encode(bytes);
}

// Hex of exactly the size of `Bytes` (a key or a signature), or nothing.
template <typename Bytes>
std::optional<Bytes> decode_exact(std::string_view hex) {
    const auto bytes = crypto::hex_decode(hex);
    if (!bytes || bytes->size() != std::tuple_size_v<Bytes>) return std::nullopt;
    Bytes out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

bool proves(const Peer& peer, std::string_view signature_hex) {
    const auto key = decode_exact<crypto::PublicKey>(peer.public_key);
    const auto signature = decode_exact<crypto::Signature>(signature_hex);
    return key && signature &&
           crypto::ed25519_verify(*key, *signature, register_message(peer.device_id, peer.nonce));
}

}  // namespace

Switchboard::Switchboard() : log_(veltor::log::get("veltor_relay")) {}

void Switchboard::add(const std::shared_ptr<Peer>& peer) { peers_.push_back(peer); }

void Switchboard::on_text(Peer& peer, std::string_view text) {
    if (peer.closing()) return;
    auto parsed = read(text);
    if (!parsed) {
        log_->warn("ignored a message from {}: {}", peer.address(), parsed.error().full());
        return;
    }
    const Signal& signal = *parsed;
    switch (peer.role) {
    case Role::undecided:
        return first_message(peer, signal);
    case Role::registering:
        return while_registering(peer, signal);
    case Role::host:
        return from_host(peer, signal);
    case Role::client:
        return from_client(peer, signal);
    }
}

void Switchboard::first_message(Peer& peer, const Signal& signal) {
    if (const auto* reg = std::get_if<Register>(&signal)) return on_register(peer, *reg);
    if (const auto* connect = std::get_if<Connect>(&signal)) return on_connect(peer, *connect);
    log_->warn("refused {}: its first message was neither register nor connect", peer.address());
    peer.send(Error{"send register or connect first"});
    peer.close();
}

void Switchboard::while_registering(Peer& peer, const Signal& signal) {
    // A repeated register gets a fresh challenge; anything else waits for the proof.
    if (const auto* reg = std::get_if<Register>(&signal)) return on_register(peer, *reg);
    if (const auto* proof = std::get_if<RegisterProof>(&signal)) return on_proof(peer, *proof);
}

void Switchboard::on_register(Peer& peer, const Register& message) {
    peer.device_id = message.device_id;
    if (message.device_id.empty()) return refuse_registration(peer, "device id is empty");
    const auto key = decode_exact<crypto::PublicKey>(message.public_key);
    if (!key) return refuse_registration(peer, "public key must be 64 hexadecimal digits");
    peer.role = Role::registering;
    peer.public_key = crypto::hex_encode(*key);
    peer.nonce = fresh_nonce();
    peer.send(RegisterChallenge{peer.nonce});
}

void Switchboard::on_proof(Peer& peer, const RegisterProof& message) {
    if (!proves(peer, message.signature)) return refuse_registration(peer, "registration proof is invalid");

    Device& device = devices_.try_emplace(peer.device_id, Device{peer.public_key, {}, {}}).first->second;
    if (device.public_key != peer.public_key) return refuse_registration(peer, std::string(kIdTaken));

    peer.role = Role::host;
    peer.nonce.clear();
    if (const auto previous = device.host.lock()) {
        log_->info("device {} registered again from {}; closing its connection from {}", peer.device_id,
                   peer.address(), previous->address());
        previous->send(Error{"replaced by a newer connection of this device"});
        previous->close();
    } else {
        log_->info("device {} registered from {}", peer.device_id, peer.address());
    }
    device.host = peer.weak_from_this();
    peer.send(Registered{});
}

void Switchboard::refuse_registration(Peer& peer, const std::string& reason) {
    log_->warn("refused registration of device {} from {}: {}", peer.device_id, peer.address(), reason);
    peer.send(Error{reason});
    peer.close();
}

void Switchboard::on_connect(Peer& peer, const Connect& message) {
    Device* device = find(message.device_id);
    const auto host = device != nullptr ? device->host.lock() : nullptr;
    if (!host) {
        log_->warn("refused connection from {} to device {}: device is offline", peer.address(),
                   message.device_id);
        peer.send(Error{"device is offline"});
        peer.close();
        return;
    }
    detach_client(peer);
    // The origin is the relay's, never the client's: the host keys lock-out and
    // denials on it, so one connection keeps one text however often it connects.
    if (peer.origin.empty()) peer.origin = fmt::format("client-{} {}", ++clients_, peer.ip());
    peer.role = Role::client;
    peer.device_id = message.device_id;
    device->client = peer.weak_from_this();
    log_->info("{} connected to device {}", peer.origin, peer.device_id);
    host->send(Connect{message.device_id, peer.origin});
}

void Switchboard::from_host(Peer& peer, const Signal& signal) {
    if (std::holds_alternative<Register>(signal) || std::holds_alternative<RegisterProof>(signal)) return;
    Device* device = find(peer.device_id);
    if (device == nullptr || device->host.lock().get() != &peer) return;
    if (const auto client = device->client.lock()) client->send(signal);
}

void Switchboard::from_client(Peer& peer, const Signal& signal) {
    if (const auto* connect = std::get_if<Connect>(&signal)) return on_connect(peer, *connect);
    Device* device = find(peer.device_id);
    // The host tells its sides apart only by the origin of the last connect,
    // so a client that another has since replaced must not speak for it.
    if (device == nullptr || device->client.lock().get() != &peer) {
        log_->warn("dropped a message from {}: another client has connected to device {} since",
                   peer.origin, peer.device_id);
        return;
    }
    if (const auto host = device->host.lock()) host->send(signal);
}

void Switchboard::on_closed(Peer& peer) {
    std::erase_if(peers_, [&peer](const std::weak_ptr<Peer>& weak) {
        const auto other = weak.lock();
        return !other || other.get() == &peer;
    });
    if (peer.role == Role::client) return detach_client(peer);
    if (peer.role != Role::host) return;

    Device* device = find(peer.device_id);
    if (device == nullptr || device->host.lock().get() != &peer) return;  // replaced meanwhile
    device->host.reset();
    device->client.reset();
    log_->info("device {} went offline", peer.device_id);
    for (const auto& weak : peers_) {
        const auto client = weak.lock();
        if (client && client->role == Role::client && client->device_id == peer.device_id) {
            client->send(Error{"device went offline"});
            client->close();
        }
    }
}

void Switchboard::detach_client(Peer& peer) {
    if (peer.role != Role::client) return;
    Device* device = find(peer.device_id);
    if (device != nullptr && device->client.lock().get() == &peer) device->client.reset();
}

Switchboard::Device* Switchboard::find(std::string_view device_id) {
    const auto it = devices_.find(device_id);
    return it == devices_.end() ? nullptr : &it->second;
}

}  // namespace veltor_relay
