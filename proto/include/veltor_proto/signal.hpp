// The signalling messages exchanged between the host, the signalling server
// and viewers or agent clients.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "veltor/error.hpp"

namespace veltor_proto {

struct Register {
    std::string device_id;
    std::string public_key;
    bool operator==(const Register&) const = default;
};
struct RegisterChallenge {
    std::string nonce;
    bool operator==(const RegisterChallenge&) const = default;
};
struct RegisterProof {
    std::string signature;
    bool operator==(const RegisterProof&) const = default;
};
struct Registered {
    bool operator==(const Registered&) const = default;
};
struct Connect {
    std::string device_id;
    std::string origin;
    bool operator==(const Connect&) const = default;
};
struct AuthRequired {
    std::string nonce;
    bool operator==(const AuthRequired&) const = default;
};
struct Auth {
    std::string proof;
    std::string cred;
    bool headless = false;
    bool operator==(const Auth&) const = default;
};
struct AwaitingApproval {
    bool operator==(const AwaitingApproval&) const = default;
};
struct Offer {
    std::string sdp;
    bool operator==(const Offer&) const = default;
};
struct Answer {
    std::string sdp;
    std::string mac;
    bool operator==(const Answer&) const = default;
};
struct Ice {
    std::string candidate;
    bool operator==(const Ice&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
struct Bye {
    bool operator==(const Bye&) const = default;
};

// The "error" texts that viewers and the relay act on rather than only show.
// The viewer recognises them by their words (its signal-protocol.ts mirrors
// them), so a text here is never reworded on one side only.

// A wrong proof; the host challenges the same source again at once.
inline constexpr std::string_view kInvalidPassword = "invalid password";
// A source locked out after wrong proofs: this, then the seconds left and
// "s" (`too_many_attempts`). Rechallenged like a wrong proof.
inline constexpr std::string_view kTooManyAttempts = "too many attempts, try again in ";
// The person at the device said no, or nobody answered in time. Final.
inline constexpr std::string_view kNotApproved = "connection was not approved on the device";
// The relay's word when no host of the device is connected, or when it left
// during the try. Viewers retry.
inline constexpr std::string_view kDeviceOffline = "device is offline";
inline constexpr std::string_view kDeviceWentOffline = "device went offline";
// The host's word to the peer of a session it ends for a newly admitted one.
// Viewers take it as final rather than a fault to retry, and the relay sends
// it to that peer, not to the client being admitted.
inline constexpr std::string_view kReplacedText = "another viewer took over this device";

// "too many attempts, try again in {seconds}s".
std::string too_many_attempts(long long seconds);

using Signal = std::variant<Register, RegisterChallenge, RegisterProof, Registered, Connect,
                            AuthRequired, Auth, AwaitingApproval, Offer, Answer, Ice, Error, Bye>;

// Compact JSON: "type" first, then the variant's fields in their fixed order,
// every field written, no whitespace.
std::string write(const Signal& signal);

// Strict reader of one frame's text (object or array form). Unknown keys are
// skipped; a repeated key, a wrong type, a missing required field or an
// unknown tag is an error naming the reason.
veltor::Result<Signal> read(std::string_view text);

// The text a host signs to register: "veltor-register|{device_id}|{nonce}".
std::string register_message(std::string_view device_id, std::string_view nonce);

}  // namespace veltor_proto
