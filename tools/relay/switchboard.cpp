#include "relay/switchboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <variant>

#include "veltor/loggable.hpp"
#include "veltor/crypto.hpp"
#include "veltor/log.hpp"

namespace veltor_relay {
namespace crypto = veltor::crypto;
using namespace veltor_proto;
using veltor::loggable;

namespace {

const std::string kIdTooLong = fmt::format("device id is longer than {} characters", kMaxDeviceIdBytes);

// The tag of each `Signal` alternative, in the variant's order.
constexpr std::array<std::string_view, std::variant_size_v<Signal>> kTags = {
    "register", "register_challenge", "register_proof", "registered", "connect", "auth_required", "auth",
    "awaiting_approval", "offer", "answer", "ice", "error", "bye",
};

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

Switchboard::Switchboard(const Limits& limits, boost::asio::any_io_executor executor)
    : limits_(limits),
      new_per_source_(limits.new_devices_per_source),
      new_per_network_(limits.new_devices_per_network),
      executor_(std::move(executor)),
      log_(veltor::log::get("veltor_relay")) {}

void Switchboard::on_text(Peer& peer, std::string_view text) {
    if (peer.closing()) return;
    auto parsed = read(text);
    if (!parsed) {
        if (may_warn(peer)) log_->warn("ignored a message from {}: {}", peer.address(), loggable(parsed.error().full()));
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
    to_peer(peer, Error{"send register or connect first"});
    peer.close();
}

void Switchboard::while_registering(Peer& peer, const Signal& signal) {
    // A repeated register gets a fresh challenge; anything else waits for the proof.
    if (const auto* reg = std::get_if<Register>(&signal)) return on_register(peer, *reg);
    if (const auto* proof = std::get_if<RegisterProof>(&signal)) return on_proof(peer, *proof);
}

void Switchboard::on_register(Peer& peer, const Register& message) {
    if (message.device_id.size() > kMaxDeviceIdBytes) return refuse_registration(peer, message.device_id, kIdTooLong);
    peer.device_id = message.device_id;
    if (message.device_id.empty()) return refuse_registration(peer, peer.device_id, "device id is empty");
    const auto key = decode_exact<crypto::PublicKey>(message.public_key);
    if (!key) return refuse_registration(peer, peer.device_id, "public key must be 64 hexadecimal digits");
    peer.role = Role::registering;
    peer.public_key = crypto::hex_encode(*key);
    peer.nonce = fresh_nonce();
    to_peer(peer, RegisterChallenge{peer.nonce});
}

void Switchboard::on_proof(Peer& peer, const RegisterProof& message) {
    if (!proves(peer, message.signature)) {
        return refuse_registration(peer, peer.device_id, "registration proof is invalid");
    }
    Device* device = find(peer.device_id);
    if (device != nullptr && device->public_key != peer.public_key) {
        return refuse_registration(peer, peer.device_id, std::string(kIdTaken));
    }
    if (device == nullptr && (device = bind(peer)) == nullptr) return;

    peer.role = Role::host;
    peer.nonce.clear();
    if (const auto previous = device->host.lock()) {
        log_->info("device {} registered again from {}; closing its connection from {}", loggable(peer.device_id),
                   peer.address(), previous->address());
        to_peer(*previous, Error{"replaced by a newer connection of this device"});
        previous->close();
    } else {
        log_->info("device {} registered from {}", loggable(peer.device_id), peer.address());
    }
    // The routing stays: a host that lost its connection keeps its session
    // and its pending challenge, and carries on with the same clients.
    device->host = peer.weak_from_this();
    to_peer(peer, Registered{});
    if (const auto again = device->routing.host_replaced(Clock::now())) {
        if (const auto client = device->client(*again)) forward_connect(peer, *client);
    }
}

Switchboard::Device* Switchboard::bind(Peer& peer) {
    if (devices_.size() >= limits_.devices && !forget_expired()) {
        refuse_registration(peer, peer.device_id, std::string(kTableFull));
        return nullptr;
    }
    if (!peer.take_open_place()) {
        refuse_registration(peer, peer.device_id, std::string(kRelayFull));
        return nullptr;
    }
    const auto now = Clock::now();
    if (!new_per_source_.allows(peer.source(), now) || !new_per_network_.allows(peer.network(), now)) {
        refuse_registration(peer, peer.device_id, std::string(kTooManyNewDevices));
        return nullptr;
    }
    new_per_source_.take(peer.source(), now);
    new_per_network_.take(peer.network(), now);
    Device& device = devices_[peer.device_id];
    device.public_key = peer.public_key;
    return &device;
}

void Switchboard::refuse_registration(Peer& peer, const std::string& device_id, const std::string& reason) {
    log_->warn("refused registration of device {} from {}: {}", loggable(device_id), peer.address(), reason);
    to_peer(peer, Error{reason});
    peer.close();
}

void Switchboard::refuse_client(Peer& peer, const std::string& device_id, const std::string& reason) {
    log_->warn("refused connection from {} to device {}: {}", peer.address(), loggable(device_id), reason);
    to_peer(peer, Error{reason});
    peer.close();
}

void Switchboard::on_connect(Peer& peer, const Connect& message) {
    if (message.device_id.size() > kMaxDeviceIdBytes) return refuse_client(peer, message.device_id, kIdTooLong);
    Device* device = find(message.device_id);
    const auto host = device != nullptr ? device->host.lock() : nullptr;
    if (!host) return refuse_client(peer, message.device_id, std::string(kDeviceOffline));
    if (!peer.take_open_place()) return refuse_client(peer, message.device_id, std::string(kRelayFull));

    if (peer.role == Role::client && peer.device_id != message.device_id) detach_client(peer);
    peer.role = Role::client;
    peer.device_id = message.device_id;
    device->clients[peer.id()] = peer.weak_from_this();
    log_->info("client {} connected to device {}", peer.address(), loggable(peer.device_id));
    if (device->routing.connected(peer.id(), peer.source(), Clock::now())) forward_connect(*host, peer);
    advance(message.device_id, *device, *host);
}

void Switchboard::forward_connect(Peer& host, Peer& client) {
    // The origin is the relay's, never the client's: the host files lock-out
    // and denials under it, so it names the source address, whatever
    // connection a try comes through.
    to_host(host, Connect{client.device_id, client.source()}, client);
}

void Switchboard::from_host(Peer& peer, const Signal& signal) {
    if (std::holds_alternative<Register>(signal) || std::holds_alternative<RegisterProof>(signal)) return;
    Device* device = find(peer.device_id);
    if (device == nullptr || device->host.lock().get() != &peer) return;
    if (const auto target = device->routing.from_host(signal, Clock::now())) {
        if (const auto client = device->client(*target)) to_peer(*client, signal);
    }
    advance(peer.device_id, *device, peer);
}

void Switchboard::from_client(Peer& peer, const Signal& signal) {
    if (const auto* connect = std::get_if<Connect>(&signal)) return on_connect(peer, *connect);
    Device* device = find(peer.device_id);
    const auto host = device != nullptr ? device->host.lock() : nullptr;
    if (!host) return;
    switch (device->routing.from_client(peer.id(), signal, Clock::now())) {
    case Routing::Step::forward:
        to_host(*host, signal, peer);
        break;
    case Routing::Step::ask_again:
        log_->debug("{} answered a challenge of device {} that a later one replaced; it waits for a fresh one",
                    peer.address(), loggable(peer.device_id));
        break;
    case Routing::Step::drop:
        if (may_warn(peer)) {
            log_->warn("dropped {} from {}: device {} is not talking to it", kTags[signal.index()], peer.address(),
                       loggable(peer.device_id));
        }
        break;
    }
    advance(peer.device_id, *device, *host);
}

void Switchboard::advance(const std::string& device_id, Device& device, Peer& host) {
    const auto now = Clock::now();
    while (const auto next = device.routing.next_connect(now)) {
        if (const auto client = device.client(*next)) {
            forward_connect(host, *client);
        } else {
            device.routing.left(*next, now);
        }
    }
    for (const auto& refusal : device.routing.turned_away()) {
        if (const auto client = device.client(refusal.client)) refuse_client(*client, device_id, refusal.message);
    }
    const auto deadline = device.routing.deadline();
    if (deadline == device.turn_timer_at) return;
    device.turn_timer_at = deadline;
    if (!deadline) {
        if (device.turn_timer) device.turn_timer->cancel();
        return;
    }
    if (!device.turn_timer) device.turn_timer = std::make_unique<boost::asio::steady_timer>(executor_);
    device.turn_timer->expires_at(*deadline);
    device.turn_timer->async_wait([weak = weak_from_this(), device_id](const boost::system::error_code& ec) {
        if (ec) return;
        if (const auto self = weak.lock()) self->on_turn_timer(device_id);
    });
}

void Switchboard::on_turn_timer(const std::string& device_id) {
    Device* device = find(device_id);
    if (device == nullptr) return;
    device->turn_timer_at.reset();  // it has fired
    if (const auto host = device->host.lock()) advance(device_id, *device, *host);
}

bool Switchboard::may_warn(Peer& peer) {
    if (!peer.warnings.take(Clock::now())) return false;
    if (const std::size_t left_out = peer.warnings.left_out(); left_out > 0) {
        log_->warn("... and {} more from {}", left_out, peer.address());
    }
    return true;
}

void Switchboard::on_closed(Peer& peer) {
    if (const std::size_t left_out = peer.warnings.left_out(); left_out > 0) {
        log_->warn("... and {} more from {}", left_out, peer.address());
    }
    if (peer.role == Role::client) return detach_client(peer);
    if (peer.role != Role::host) return;

    Device* device = find(peer.device_id);
    if (device == nullptr || device->host.lock().get() != &peer) return;  // replaced meanwhile
    went_offline(peer.device_id, *device);
}

void Switchboard::went_offline(const std::string& device_id, Device& device) {
    log_->info("device {} went offline", loggable(device_id));
    device.host.reset();
    device.offline_since = Clock::now();
    for (const auto& [id, weak] : device.clients) {
        if (const auto client = weak.lock()) {
            to_peer(*client, Error{std::string(kDeviceWentOffline)});
            client->close();
        }
    }
    device.clients.clear();
    device.routing = Routing{};
    device.turn_timer.reset();
    device.turn_timer_at.reset();
    if (limits_.offline_binding <= Clock::duration::zero()) devices_.erase(device_id);
}

void Switchboard::detach_client(Peer& peer) {
    if (peer.role != Role::client) return;
    const auto it = devices_.find(peer.device_id);
    if (it == devices_.end()) return;
    Device& device = it->second;
    device.clients.erase(peer.id());
    const bool judged = device.routing.left(peer.id(), Clock::now());
    const auto host = device.host.lock();
    if (!host) return;
    if (judged) to_host(*host, Bye{}, peer);
    advance(peer.device_id, device, *host);
}

void Switchboard::to_peer(Peer& receiver, const Signal& signal) {
    if (receiver.send(signal)) return;
    log_->warn("dropped {}: it does not read what it is sent", receiver.address());
    receiver.drop();
}

void Switchboard::to_host(Peer& host, const Signal& signal, Peer& sender) {
    if (host.send(signal)) return;
    log_->warn("dropped {}: device {} is not reading what it is sent", sender.address(), loggable(host.device_id));
    sender.drop();
}

Switchboard::Device* Switchboard::find(std::string_view device_id) {
    const auto it = devices_.find(device_id);
    if (it == devices_.end()) return nullptr;
    const Device& device = it->second;
    if (device.host.expired() && Clock::now() - device.offline_since >= limits_.offline_binding) {
        devices_.erase(it);
        return nullptr;
    }
    return &it->second;
}

bool Switchboard::forget_expired() {
    const auto now = Clock::now();
    std::erase_if(devices_, [&](const auto& entry) {
        return entry.second.host.expired() && now - entry.second.offline_since >= limits_.offline_binding;
    });
    return devices_.size() < limits_.devices;
}

}  // namespace veltor_relay
