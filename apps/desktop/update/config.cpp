#include "update/config.hpp"

#include "update/release.hpp"

namespace veltor_desktop::update {
namespace {

constexpr const char* kEndpoint = "https://updates.veltora.app/updates/latest.json";

}  // namespace

Settings configured_settings() {
    Settings settings;
    settings.endpoints = {kEndpoint};
    settings.public_key = release::update_public_key();
    // A version that does not parse would be a build fault, caught by the
    // tests.
    settings.current_version = parse_version(release::version()).value();
    return settings;
}

}  // namespace veltor_desktop::update
