#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "veltor/crypto.hpp"

namespace veltor_desktop::update::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

veltor::Error invalid_encoding() { return veltor::Error("Invalid encoding in minisign data"); }

// The lines of a minisign file; a final line feed and carriage returns
// before line feeds are allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

veltor::Result<std::vector<std::string_view>> decode_file(std::string_view base64_text, std::string& storage,
                                                          std::size_t line_count) {
    const auto raw = veltor::crypto::base64_decode(base64_text);
    if (!raw) return veltor::Error("the minisign data is not valid base64");
    storage.assign(raw->begin(), raw->end());
    auto lines = lines_of(storage);
    if (lines.size() != line_count || !lines[0].starts_with(kUntrusted)) return invalid_encoding();
    return lines;
}

}  // namespace

veltor::Result<PublicKey> parse_public_key(std::string_view base64_text) {
    std::string text;
    auto lines = decode_file(base64_text, text, 2);
    if (!lines) return lines.error().context("the update public key cannot be decoded");
    const auto raw = veltor::crypto::base64_decode((*lines)[1]);
    // "Ed", the key id and the 32-byte Ed25519 key.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return invalid_encoding().context("the update public key cannot be decoded");
    }
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

veltor::Result<Signature> parse_signature(std::string_view base64_text) {
    std::string text;
    auto lines = decode_file(base64_text, text, 4);
    if (!lines) return lines.error().context("the update signature cannot be decoded");
    const auto main = veltor::crypto::base64_decode((*lines)[1]);
    const auto global = veltor::crypto::base64_decode((*lines)[3]);
    if (!main || main->size() != 74 || !(*lines)[2].starts_with(kTrusted) || !global || global->size() != 64) {
        return invalid_encoding().context("the update signature cannot be decoded");
    }
    // "ED" marks the prehashed form; the legacy "Ed" form signs the whole
    // package as one message and is not accepted.
    if ((*main)[0] != 'E' || (*main)[1] != 'D') {
        return veltor::Error("the update signature does not use the prehashed (\"ED\") minisign form");
    }
    Signature sig;
    std::copy_n(main->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(main->begin() + 10, 64, sig.signature.begin());
    sig.trusted_comment = std::string((*lines)[2].substr(kTrusted.size()));
    std::copy(global->begin(), global->end(), sig.global_signature.begin());
    return sig;
}

veltor::Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
    if (sodium_init() < 0) return veltor::Error("the signature library cannot start");
    if (key.id != signature.key_id) {
        return veltor::Error("The signature was created with a different key than the one provided");
    }
    std::array<std::uint8_t, 64> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
        return veltor::Error("The signature verification failed");
    }
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                    key.key.data()) != 0) {
        return veltor::Error("The signature verification failed: the trusted comment was altered");
    }
    return {};
}

std::optional<std::string> trusted_field(const Signature& signature, std::string_view name) {
    std::string_view rest = signature.trusted_comment;
    for (;;) {
        const auto end = rest.find('\t');
        const std::string_view field = rest.substr(0, end);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
            return std::string(field.substr(name.size() + 1));
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

}  // namespace veltor_desktop::update::minisign
