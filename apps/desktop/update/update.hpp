// Self-updating: finding an offered update in the maker's manifest, and
// downloading, verifying and installing it. Free of any window framework:
// the shell's commands call these as tasks and carry progress to the page.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/bundle.hpp"
#include "update/https.hpp"
#include "update/version.hpp"
#include "veltor/error.hpp"

namespace veltor_desktop::update {

// What names this platform's package in a manifest and in an endpoint's
// placeholders.
struct Platform {
    std::string target;       // "{{target}}"
    std::string arch;         // "{{arch}}"
    std::string bundle_type;  // "{{bundle_type}}"

    // The "platforms" keys tried in order: the bundle's own, then the
    // platform's.
    std::vector<std::string> keys() const;
};

// Linux on the architecture this program was built for, as a bundle folder:
// keys "linux-x86_64-bundle", then "linux-x86_64".
Platform this_platform();

struct Settings {
    std::vector<std::string> endpoints;  // replaced by VELTORA_UPDATE_ENDPOINT when set
    std::string public_key;              // base64 of a minisign public key file
    Version current_version;
    Platform platform = this_platform();
    https::Limits limits;
    UnpackLimits unpack;
    // The shortest time between two "download" events: the network hands
    // over a package in thousands of reads, and the page redraws for each
    // event.
    std::chrono::milliseconds progress_interval{100};
};

// An update that the manifest offers this platform.
struct Offer {
    Version version;
    Version current_version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
};

// What the page learns of an offered update.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
};
std::string to_json(const UpdateInfo& info);

// The payload of one "update://progress" event.
struct Progress {
    std::string phase;  // "download" or "installing"
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};
std::string to_json(const Progress& progress);

// The endpoints to ask: VELTORA_UPDATE_ENDPOINT (read at every call) when
// set and not empty, else the configured ones; each must be https.
veltor::Result<std::vector<std::string>> endpoints(const Settings& settings);

// Asks the endpoints for a manifest; none when the server answers 204 or
// offers no newer version.
boost::asio::awaitable<veltor::Result<std::optional<Offer>>> find_update(const Settings& settings);

boost::asio::awaitable<veltor::Result<std::optional<UpdateInfo>>> update_check(const Settings& settings);

struct InstallHooks {
    std::function<void(const Progress&)> emit;
    // Called once the new bundle is in place, after the "installing" event.
    std::function<void()> restart;
};

// Checks again, downloads the offered package with "download" events at
// most one per `settings.progress_interval` (a count held back goes out when
// the interval ends, and the final count once the download is complete),
// verifies it and replaces the bundle; then emits "installing" and
// restarts. Any failure comes back as a text, with the bundle as it was and
// no "installing" event.
boost::asio::awaitable<veltor::Status> update_install(const Settings& settings, const Bundle& bundle,
                                                      const InstallHooks& hooks);

}  // namespace veltor_desktop::update
