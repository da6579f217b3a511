// Thin, value-returning wrappers over libsodium and the OS random source.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltor::crypto {

using Bytes = std::vector<std::uint8_t>;

// Fills `out` from the operating system's random source. A failing source is
// unrecoverable: it throws `RandomnessUnavailable`, which nothing catches, so
// no caller ever sees a value built from missing random bytes.
void random_bytes(std::span<std::uint8_t> out);

// n random bytes as 2n lower-case hex digits: nonces, credential ids and
// tokens, unique file-name suffixes.
std::string random_hex(std::size_t n);

// A standard exception, so that the thread or task it ends (the process,
// during start-up) reports its text.
struct RandomnessUnavailable : std::runtime_error {
    RandomnessUnavailable() : std::runtime_error("OS randomness unavailable") {}
};

// Lower-case hexadecimal, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Strict: an even number of characters, every one a hex digit of either case.
std::optional<Bytes> hex_decode(std::string_view text);

// RFC 4648 section 5 alphabet, no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64url_decode(std::string_view text);

// RFC 4648 section 4: the "+" and "/" alphabet with "=" padding. Decoding
// accepts only the canonical form: padding present and exact, unused bits
// zero, no white space or any other character.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using Mac = std::array<std::uint8_t, 32>;
Mac hmac_sha256(std::string_view key, std::string_view message);

// Comparison whose time does not depend on where the inputs differ.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

using Seed = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// An Ed25519 signing key derived from its 32-byte seed (RFC 8032).
class SigningKey {
public:
    explicit SigningKey(const Seed& seed);
    const Seed& seed() const { return seed_; }
    const PublicKey& public_key() const { return public_key_; }
    Signature sign(std::string_view message) const;

private:
    Seed seed_{};
    PublicKey public_key_{};
    std::array<std::uint8_t, 64> secret_{};
};

bool ed25519_verify(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace veltor::crypto
