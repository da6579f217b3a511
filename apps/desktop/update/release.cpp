#include "update/release.hpp"

namespace veltor_desktop::release {

std::string version() { return VELTORA_VERSION; }

std::string update_public_key() {
    // The key that signs releases; the publisher replaces it with its own.
    return "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDM3NzBEMkQwNkU3NUUyQQpSV1FxWHVjR0xRMTNBdzFzeldsSWZKVHFl"
           "N0xqNlF4aUdJZU04S3Q0cll5U1FlR1BWQ25OSVFWZQo=";
}

}  // namespace veltor_desktop::release
