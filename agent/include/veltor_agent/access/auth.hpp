// The access password, random values, the device key and challenge
// authentication with lock-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "veltor/crypto.hpp"
#include "veltor_agent/access/agents.hpp"

namespace veltor_agent::auth {

inline constexpr std::string_view PASSWORD_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Keeps ASCII letters and digits, upper-cased.
std::string normalize(std::string_view text);
std::string generate_password();
// "VELTORA_PASSWORD", else the file "password", else a new stored password.
std::string load_or_create_password();
std::string regenerate_password();

// The Ed25519 device key from "device_key", made and stored when missing or invalid.
veltor::crypto::SigningKey load_or_create_device_key();

using Clock = std::chrono::steady_clock;

struct Verdict {
    enum class Kind { Ok, Wrong, LockedOut };
    Kind kind = Kind::Wrong;
    Clock::duration left{};  // only for LockedOut
    // Only for LockedOut: an earlier verdict already told of this lock (the
    // source's own lock since it was imposed, the host-wide one within its
    // period). The attempt is answered as usual, but a flood of attempts
    // during one lock must not flood the activity log.
    bool already_reported = false;

    static Verdict ok() { return {Kind::Ok, {}, false}; }
    static Verdict wrong() { return {Kind::Wrong, {}, false}; }
    static Verdict locked_out(Clock::duration left) { return {Kind::LockedOut, left, false}; }
    static Verdict still_locked_out(Clock::duration left) { return {Kind::LockedOut, left, true}; }
    bool operator==(const Verdict&) const = default;
};

struct Origin {
    std::uint32_t failures = 0;
    std::uint32_t lockouts = 0;
    std::optional<Clock::time_point> last_failure;
    std::optional<Clock::time_point> locked_until;
};

struct Verified {
    std::string nonce;
    std::string secret;
    agents::Role role;
};

// The role of a person: view, input and files; never exec.
agents::Role person_role();

class Auth {
public:
    explicit Auth(std::string password);

    std::string challenge(std::string origin);
    std::string pending_origin() const;
    Verdict verify_cred(std::string_view proof, std::string_view cred, bool headless);
    // verify_cred with the current time given, so tests can drive the clock.
    Verdict verify_at(Clock::time_point now, std::string_view proof, std::string_view cred, bool headless);
    agents::Role role() const;
    bool verify_answer(std::string_view sdp, std::string_view mac);
    // Forgets a correct proof whose admission was refused (busy, denied, timed
    // out), so it can never verify an answer for a later session.
    void discard_verified();

    std::size_t failures_in_window() const { return failure_window_.size(); }
    std::size_t sources() const { return origins_.size(); }

private:
    // The verdict of a full failure window.
    Verdict global_lock(Clock::time_point now);

    std::string password_;
    std::deque<Clock::time_point> failure_window_;
    std::optional<std::pair<std::string, std::string>> pending_;  // (origin, nonce)
    std::optional<Verified> verified_;
    std::map<std::string, Origin, std::less<>> origins_;
    // Until when the host-wide lock counts as told of.
    std::optional<Clock::time_point> global_reported_until_;
};

}  // namespace veltor_agent::auth
