#include "veltor_agent/access/auth.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "veltor/env.hpp"
#include "veltor/fs.hpp"
#include "veltor/log.hpp"
#include "veltor/loggable.hpp"
#include "veltor/utf8.hpp"
#include "veltor_agent/host/state_dir.hpp"

namespace veltor_agent::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPasswordLength = 8;
constexpr std::size_t kMinPasswordLength = 6;
constexpr std::size_t kNonceBytes = 16;

// Beyond this many failed proofs from all sources in the window every check is
// refused: slows a distributed guesser without touching the per-source locks.
constexpr auto kGlobalWindow = 600s;
constexpr std::size_t kGlobalThreshold = 60;
constexpr auto kGlobalLock = 30s;

constexpr std::uint32_t kFailuresPerLock = 5;
constexpr auto kFailureDecay = 600s;
constexpr auto kLockoutDecay = 3600s;
constexpr auto kFirstLock = 30s;
constexpr std::uint32_t kMaxDoublings = 5;
constexpr auto kLongestLock = 900s;

// Keeps the source map small under a flood of origins; locked sources are
// never forgotten, so a lock cannot be shed by crowding it out.
constexpr std::size_t kMaxSources = 1024;

// Stands in for the key of a credential that does not exist, so an unknown
// credential costs the same HMAC as a known one. It is not shaped like a token,
// and the check that uses it fails regardless of the proof.
constexpr std::string_view kUnknownCredKey = "no such credential";

std::shared_ptr<spdlog::logger> logger() { return veltor::log::get("veltor_agent::auth"); }

bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Secrets are written best effort: a value that could not be stored is still
// used, and the next start, finding no valid file, makes a new one.
void store_secret(const char* name, std::string_view content) {
    const std::filesystem::path dir = state_dir();
    static_cast<void>(create_state_dir(dir));
    static_cast<void>(veltor::fs::write(dir / name, content, 0600));
}

// A secret file as text: its content, or why it holds none. Nothing when
// there is no file, which is no damage: the first start makes one.
struct SecretText {
    std::optional<std::string> text;
    std::string trouble;  // when `text` is empty
};

std::optional<SecretText> read_secret(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
    auto content = veltor::fs::read(path);
    if (!content) return SecretText{std::nullopt, "it cannot be read"};
    if (!veltor::utf8::is_valid(*content)) return SecretText{std::nullopt, "it is not UTF-8 text"};
    return SecretText{std::move(content), {}};
}

// A damaged secret is replaced, as it must be for the host to work at all,
// but never without a word: the owner learns which file and what it costs.
void warn_replaced(const std::filesystem::path& path, std::string_view trouble, std::string_view consequence) {
    logger()->warn("{} was damaged ({}) and has been replaced: {}", veltor::fs::lossy_text(path), trouble, consequence);
}

constexpr std::string_view kNewPassword = "viewers need the new password";
constexpr std::string_view kNewIdentity =
    "the device has a new identity, and a server that knew the old key will take it for another device and refuse its "
    "device id";

// Strict hex of exactly one MAC, compared without an early exit.
bool mac_matches(std::string_view hex, const veltor::crypto::Mac& expected) {
    const auto decoded = veltor::crypto::hex_decode(hex);
    if (!decoded || decoded->size() != expected.size()) return false;
    return veltor::crypto::equal_constant_time(*decoded, expected);
}

Clock::duration lock_length(std::uint32_t earlier_locks) {
    const auto length = kFirstLock * (1u << std::min(earlier_locks, kMaxDoublings));
    return std::min<Clock::duration>(length, kLongestLock);
}

}  // namespace

std::string normalize(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (!is_ascii_alnum(c)) continue;
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

std::string generate_password() {
    std::array<std::uint8_t, kPasswordLength> bytes{};
    veltor::crypto::random_bytes(bytes);
    std::string out;
    for (std::uint8_t b : bytes) out.push_back(PASSWORD_ALPHABET[b % PASSWORD_ALPHABET.size()]);
    return out;
}

std::string load_or_create_password() {
    if (const auto env = veltor::env::text("VELTORA_PASSWORD")) {
        std::string password = normalize(*env);
        if (password.size() >= kMinPasswordLength) return password;
        logger()->warn("VELTORA_PASSWORD ignored: must have at least 6 letters/digits");
    }
    const std::filesystem::path path = state_dir() / "password";
    if (auto stored = read_secret(path)) {
        if (stored->text) {
            std::string password = normalize(*stored->text);
            if (password.size() >= kMinPasswordLength) return password;
            stored->trouble = "it holds fewer than 6 letters or digits";
        }
        std::string password = regenerate_password();
        warn_replaced(path, stored->trouble, kNewPassword);
        return password;
    }
    return regenerate_password();
}

std::string regenerate_password() {
    std::string password = generate_password();
    store_secret("password", password);
    return password;
}

veltor::crypto::SigningKey load_or_create_device_key() {
    const std::filesystem::path path = state_dir() / "device_key";
    std::optional<SecretText> stored = read_secret(path);
    if (stored && stored->text) {
        const auto bytes = veltor::crypto::hex_decode(veltor::utf8::trim(*stored->text));
        veltor::crypto::Seed seed{};
        if (bytes && bytes->size() == seed.size()) {
            std::copy(bytes->begin(), bytes->end(), seed.begin());
            return veltor::crypto::SigningKey(seed);
        }
        stored->trouble = "it does not hold 64 hexadecimal digits";
    }
    veltor::crypto::Seed seed{};
    veltor::crypto::random_bytes(seed);
    store_secret("device_key", veltor::crypto::hex_encode(seed));
    if (stored) warn_replaced(path, stored->trouble, kNewIdentity);
    return veltor::crypto::SigningKey(seed);
}

agents::Role person_role() {
    agents::Role role;
    role.scopes.view = true;
    role.scopes.input = true;
    role.scopes.files = true;
    return role;
}

Auth::Auth(std::string password) : password_(std::move(password)) {}

std::string Auth::challenge(std::string origin) {
    std::string nonce = veltor::crypto::random_hex(kNonceBytes);
    pending_.emplace(std::move(origin), nonce);
    return nonce;
}

std::string Auth::pending_origin() const { return pending_ ? pending_->first : std::string(); }

Verdict Auth::verify_cred(std::string_view proof, std::string_view cred, bool headless) {
    return verify_at(Clock::now(), proof, cred, headless);
}

Verdict Auth::verify_at(Clock::time_point now, std::string_view proof, std::string_view cred, bool headless) {
    const std::string source = pending_origin();

    while (!failure_window_.empty() && now - failure_window_.front() > kGlobalWindow) {
        failure_window_.pop_front();
    }
    // Only the password can be guessed: an agent's proof is keyed with a token
    // of 192 random bits. A full window therefore refuses every password proof
    // but still checks an agent's, so that a crowd of guessers cannot lock the
    // agents out along with the owner. A failed agent proof counts against its
    // source as ever and is answered as the full window answers, so that it
    // neither grows the window nor reaches the log one attempt at a time.
    const bool window_full = failure_window_.size() >= kGlobalThreshold;
    if (window_full && cred.empty()) return global_lock(now);
    const auto failed = [&](Verdict verdict) { return window_full ? global_lock(now) : verdict; };

    if (origins_.size() > kMaxSources) {
        std::erase_if(origins_, [now](const auto& entry) {
            return !entry.second.locked_until || *entry.second.locked_until <= now;
        });
    }
    Origin& record = origins_[source];

    if (record.locked_until) {
        // The verdict that imposed the lock told of it.
        if (*record.locked_until > now) return Verdict::still_locked_out(*record.locked_until - now);
        record.locked_until.reset();
        record.failures = 0;
    }
    if (record.last_failure && now - *record.last_failure > kFailureDecay) {
        record.failures = 0;
        if (now - *record.last_failure > kLockoutDecay) record.lockouts = 0;
    }

    if (!pending_) return failed(Verdict::wrong());
    const std::string nonce = std::move(pending_->second);
    pending_.reset();

    std::string key = password_;
    agents::Role role = person_role();
    bool key_known = true;
    if (!cred.empty()) {
        if (auto stored = agents::lookup(cred)) {
            key = std::move(stored->token);
            role = stored->role(headless);
        } else {
            key = kUnknownCredKey;
            key_known = false;
        }
    }

    const bool proven = mac_matches(proof, veltor::crypto::hmac_sha256(key, nonce)) && key_known;
    if (proven) {
        verified_ = Verified{nonce, std::move(key), std::move(role)};
        record.failures = 0;
        record.lockouts = 0;
        return Verdict::ok();
    }

    if (!window_full) failure_window_.push_back(now);
    record.failures += 1;
    record.last_failure = now;
    if (record.failures < kFailuresPerLock) return failed(Verdict::wrong());

    const Clock::duration length = lock_length(record.lockouts);
    record.failures = 0;
    record.lockouts += 1;
    record.locked_until = now + length;
    logger()->warn("too many failed access attempts from source {}: locked for {}s", veltor::loggable(source),
                   std::chrono::duration_cast<std::chrono::seconds>(length).count());
    return failed(Verdict::locked_out(length));
}

Verdict Auth::global_lock(Clock::time_point now) {
    // The host-wide lock has no end of its own while failures keep the window
    // full: it is told of once per reported length.
    if (global_reported_until_ && now < *global_reported_until_) return Verdict::still_locked_out(kGlobalLock);
    global_reported_until_ = now + kGlobalLock;
    return Verdict::locked_out(kGlobalLock);
}

agents::Role Auth::role() const { return verified_ ? verified_->role : person_role(); }

bool Auth::verify_answer(std::string_view sdp, std::string_view mac) {
    if (!verified_) return false;
    const Verified verified = std::move(*verified_);
    verified_.reset();
    std::string message = verified.nonce;
    message += '|';
    message += sdp;
    return mac_matches(mac, veltor::crypto::hmac_sha256(verified.secret, message));
}

void Auth::discard_verified() { verified_.reset(); }

}  // namespace veltor_agent::auth
