// Minisign public keys and signatures, and their verification.
//
// Both arrive as base64 of the minisign text files: the key as two lines
// (untrusted comment, key), the signature as four (untrusted comment,
// signature, trusted comment, global signature). Only the prehashed form is
// accepted: the signature covers the BLAKE2b-512 hash of the data, and the
// global signature covers the signature followed by the trusted comment, so
// the comment cannot be changed without the key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "veltor/error.hpp"

namespace veltor_desktop::update::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

veltor::Result<PublicKey> parse_public_key(std::string_view base64_text);
veltor::Result<Signature> parse_signature(std::string_view base64_text);

// Checks the key id, the signature over `data` and the global signature over
// the trusted comment.
veltor::Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

// The value of a tab-separated "name:value" field of the trusted comment.
std::optional<std::string> trusted_field(const Signature& signature, std::string_view name);

}  // namespace veltor_desktop::update::minisign
