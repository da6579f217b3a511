#include "update/config.hpp"

namespace veltor_desktop::update {
namespace {

constexpr const char* kEndpoint = "https://updates.veltora.app/updates/latest.json";
// Base64 of the minisign public key file of the key that signs releases.
constexpr const char* kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDM3NzBEMkQwNkU3NUUyQQpSV1FxWHVjR0xRMTNBdzFzeldsSWZKVHFl"
    "N0xqNlF4aUdJZU04S3Q0cll5U1FlR1BWQ25OSVFWZQo=";

}  // namespace

Settings configured_settings() {
    Settings settings;
    settings.endpoints = {kEndpoint};
    settings.public_key = kPublicKey;
    // Set from the project's version by the build; a version that does not
    // parse would be a build fault, caught by the tests.
    settings.current_version = parse_version(VELTORA_VERSION).value();
    return settings;
}

}  // namespace veltor_desktop::update
