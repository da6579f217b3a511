#include "update/update.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <memory>

#include "update/minisign.hpp"
#include "veltor/json.hpp"
#include "veltor/log.hpp"
#include "veltor/env.hpp"

namespace veltor_desktop::update {
namespace {

namespace json = veltor::json;

constexpr std::string_view kLogTarget = "veltor_desktop::updater";

std::shared_ptr<spdlog::logger> logger() { return veltor::log::get(kLogTarget); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string with_placeholders(std::string address, const Settings& settings) {
    std::string version = settings.current_version.to_string();
    replace_all(version, "+", "%2B");
    const std::pair<std::string_view, const std::string&> values[] = {
        {"current_version", version},
        {"target", settings.platform.target},
        {"arch", settings.platform.arch},
        {"bundle_type", settings.platform.bundle_type},
    };
    for (const auto& [name, value] : values) {
        replace_all(address, "%7B%7B" + std::string(name) + "%7D%7D", value);
    }
    for (const auto& [name, value] : values) replace_all(address, "{{" + std::string(name) + "}}", value);
    return address;
}

std::optional<std::string> optional_text(const json::Value& object, std::string_view key, veltor::Status& status) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) status = json::wrong_type(key, "a string", *it);
    return json::get<std::string>(*it);
}

veltor::Result<std::string> required_text(const json::Value& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) return veltor::Error("missing field \"" + std::string(key) + "\"");
    if (!it->is_string()) return json::wrong_type(key, "a string", *it);
    return it->get<std::string>();
}

std::string quoted_list(const std::vector<std::string>& keys) {
    std::string out = "[";
    for (const auto& key : keys) {
        if (out.size() > 1) out += ", ";
        out += "\"" + key + "\"";
    }
    return out + "]";
}

// Reads a release manifest and picks this platform's package. Failures here
// mean the JSON is not a manifest for us.
veltor::Result<Offer> read_manifest(const json::Value& manifest, const Settings& settings) {
    if (!manifest.is_object()) return veltor::Error("the update manifest is not a JSON object");
    auto version_text = required_text(manifest, manifest.contains("name") && !manifest.contains("version") ? "name" : "version");
    if (!version_text) return version_text.error().context("invalid update manifest");
    auto version = parse_version(*version_text);
    if (!version) return version.error().context("invalid update manifest");

    Offer offer;
    offer.version = std::move(*version);
    offer.current_version = settings.current_version;
    veltor::Status notes_ok;
    offer.notes = optional_text(manifest, "notes", notes_ok);
    if (!notes_ok) return notes_ok.error().context("invalid update manifest");

    const json::Value* package = &manifest;
    if (!(manifest.contains("url") && manifest.contains("signature"))) {
        const auto platforms = manifest.find("platforms");
        if (platforms == manifest.end()) {
            return veltor::Error("invalid update manifest: neither \"platforms\" nor \"url\" and \"signature\"");
        }
        if (!platforms->is_object()) {
            return json::wrong_type("platforms", "an object", *platforms).context("invalid update manifest");
        }
        const std::vector<std::string> keys = settings.platform.keys();
        package = nullptr;
        for (const auto& key : keys) {
            if (const auto entry = platforms->find(key); entry != platforms->end()) {
                package = &*entry;
                break;
            }
        }
        if (package == nullptr) {
            return veltor::Error("None of the fallback platforms `" + quoted_list(keys) +
                                 "` were found in the response `platforms` object");
        }
        if (!package->is_object()) return veltor::Error("invalid update manifest: a platform entry is not an object");
    }
    auto url = required_text(*package, "url");
    if (!url) return url.error().context("invalid update manifest");
    auto signature = required_text(*package, "signature");
    if (!signature) return signature.error().context("invalid update manifest");
    offer.url = std::move(*url);
    offer.signature = std::move(*signature);
    return offer;
}

// Carries the download's progress to the page at most once per interval.
// A count that arrives too soon is held and sent when the interval ends, so
// that the page never shows less than a stalled download has received.
// Shared with its timer's handler, which may run after the download ended.
class ProgressPacer : public std::enable_shared_from_this<ProgressPacer> {
public:
    ProgressPacer(boost::asio::any_io_executor executor, std::chrono::milliseconds interval,
                  std::function<void(const Progress&)> emit)
        : timer_(std::move(executor)), interval_(interval), emit_(std::move(emit)) {}

    void update(Progress progress) {
        latest_ = std::move(progress);
        held_ = true;
        const auto now = Clock::now();
        if (!last_ || now - *last_ >= interval_) return send(now);
        if (waiting_) return;
        waiting_ = true;
        timer_.expires_at(*last_ + interval_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            self->waiting_ = false;
            if (!ec && !self->stopped_ && self->held_) self->send(Clock::now());
        });
    }

    // The download is complete: a held count goes out now.
    void finish() {
        if (held_ && !stopped_) send(Clock::now());
        stop();
    }

    // No event after this one.
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

private:
    using Clock = std::chrono::steady_clock;

    void send(Clock::time_point now) {
        held_ = false;
        last_ = now;
        emit_(latest_);
    }

    boost::asio::steady_timer timer_;
    std::chrono::milliseconds interval_;
    std::function<void(const Progress&)> emit_;
    Progress latest_;
    std::optional<Clock::time_point> last_;
    bool held_ = false;
    bool waiting_ = false;
    bool stopped_ = false;
};

}  // namespace

std::vector<std::string> Platform::keys() const {
    return {target + "-" + arch + "-" + bundle_type, target + "-" + arch};
}

Platform this_platform() {
#if defined(__x86_64__)
    constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
    constexpr const char* arch = "aarch64";
#else
#error "no update platform name for this architecture"
#endif
    return {"linux", arch, "bundle"};
}

// The page reads these records with their keys in a fixed order.
using Ordered = nlohmann::ordered_json;

std::string to_json(const UpdateInfo& info) {
    Ordered out = Ordered::object();
    out["version"] = info.version;
    out["currentVersion"] = info.current_version;
    out["notes"] = info.notes ? Ordered(*info.notes) : Ordered(nullptr);
    return json::dump_lossy(out);
}

std::string to_json(const Progress& progress) {
    Ordered out = Ordered::object();
    out["phase"] = progress.phase;
    out["downloaded"] = progress.downloaded;
    out["total"] = progress.total ? Ordered(*progress.total) : Ordered(nullptr);
    return json::dump_lossy(out);
}

veltor::Result<std::vector<std::string>> endpoints(const Settings& settings) {
    std::vector<std::string> list = settings.endpoints;
    const auto value = veltor::env::text("VELTORA_UPDATE_ENDPOINT");
    if (value && !value->empty()) {
        // Placeholders are written with braces, which a URL holds only
        // percent-encoded; encoding them is all the leniency allowed.
        std::string address = *value;
        replace_all(address, "{", "%7B");
        replace_all(address, "}", "%7D");
        const auto parsed = boost::urls::parse_absolute_uri(address);
        if (!parsed) {
            const bool relative = boost::urls::parse_relative_ref(address).has_value();
            return veltor::Error("bad VELTORA_UPDATE_ENDPOINT: " +
                                 (relative ? std::string("relative URL without a base") : parsed.error().message()));
        }
        list = {address};
    }
    if (list.empty()) return veltor::Error("Updater does not have any endpoints set.");
    for (const auto& address : list) {
        const auto parsed = boost::urls::parse_absolute_uri(address);
        if (!parsed || parsed->scheme_id() != boost::urls::scheme::https) {
            return veltor::Error("The configured updater endpoint must use a secure protocol like `https`.");
        }
    }
    return list;
}

boost::asio::awaitable<veltor::Result<std::optional<Offer>>> find_update(const Settings& settings) {
    const auto list = endpoints(settings);
    if (!list) co_return list.error();
    std::optional<veltor::Error> last_failure;
    std::optional<Offer> found;
    for (const auto& configured : *list) {
        const std::string address = with_placeholders(configured, settings);
        const auto url = boost::urls::parse_absolute_uri(address);
        if (!url) {
            last_failure = veltor::Error("invalid update endpoint " + address + ": " + url.error().message());
            continue;
        }
        logger()->debug("checking for updates {}", address);
        auto reply = co_await https::get_text(*url, settings.limits);
        if (!reply) {
            last_failure = reply.error();
            continue;
        }
        if (reply->status == 204) {
            logger()->debug("update endpoint returned 204 No Content");
            co_return std::optional<Offer>();
        }
        if (reply->status < 200 || reply->status > 299) {
            logger()->error("update endpoint did not respond with a successful status code");
            continue;
        }
        auto doc = json::parse(reply->body,
                               {.max_bytes = settings.limits.manifest_bytes, .repeats = json::Repeats::RefuseAll});
        if (!doc) co_return doc.error().context("error decoding response body from " + address);
        auto offer = read_manifest(doc->value(), settings);
        if (!offer) {
            logger()->error("failed to deserialize update response: {}", offer.error().full());
            last_failure = offer.error();
            continue;
        }
        found = std::move(*offer);
        last_failure.reset();
        break;
    }
    if (last_failure) {
        logger()->error("failed to check for updates: {}", last_failure->full());
        co_return veltor::Error(last_failure->full());
    }
    if (!found) co_return veltor::Error("Could not fetch a valid release JSON from the remote");
    if (compare(found->version, found->current_version) != std::strong_ordering::greater) {
        co_return std::optional<Offer>();
    }
    co_return found;
}

boost::asio::awaitable<veltor::Result<std::optional<UpdateInfo>>> update_check(const Settings& settings) {
    auto offer = co_await find_update(settings);
    if (!offer) co_return offer.error();
    if (!*offer) co_return std::optional<UpdateInfo>();
    co_return std::optional<UpdateInfo>(
        UpdateInfo{(*offer)->version.to_string(), (*offer)->current_version.to_string(), (*offer)->notes});
}

boost::asio::awaitable<veltor::Status> update_install(const Settings& settings, const Bundle& bundle,
                                                      const InstallHooks& hooks) {
    auto found = co_await find_update(settings);
    if (!found) co_return veltor::Error(found.error().full());
    if (!*found) co_return veltor::Error("no update available");
    const Offer& offer = **found;

    const auto key = minisign::parse_public_key(settings.public_key);
    if (!key) co_return veltor::Error(key.error().full());
    const auto signature = minisign::parse_signature(offer.signature);
    if (!signature) co_return veltor::Error(signature.error().full());
    const auto url = boost::urls::parse_absolute_uri(offer.url);
    if (!url) co_return veltor::Error("invalid update download URL " + offer.url + ": " + url.error().message());
    // The signature would protect the content, but a plain download would
    // still tell any observer what is being installed, and let them stall it.
    if (url->scheme_id() != boost::urls::scheme::https) {
        logger()->warn("the update download URL {} does not use the `https` protocol", offer.url);
        co_return veltor::Error("the update download URL " + offer.url + " does not use the `https` protocol");
    }

    std::uint64_t downloaded = 0;
    const auto pacer = std::make_shared<ProgressPacer>(co_await boost::asio::this_coro::executor,
                                                       settings.progress_interval, hooks.emit);
    auto package = co_await https::download(*url, settings.limits, [&](std::size_t n, std::optional<std::uint64_t> total) {
        downloaded += n;
        pacer->update(Progress{"download", downloaded, total});
    });
    if (!package) {
        pacer->stop();
        co_return veltor::Error(package.error().full());
    }
    pacer->finish();

    if (auto verified = minisign::verify(*key, *signature, *package); !verified) {
        co_return veltor::Error(verified.error().full());
    }
    // The signature covers the bytes, not the manifest: without this, a
    // validly signed older package could be served as any newer version.
    const auto signed_text = minisign::trusted_field(*signature, "version");
    if (!signed_text) {
        co_return veltor::Error("The update's signature names no version, so it cannot be matched to version " +
                                offer.version.to_string() + " that the update endpoint announced.");
    }
    const auto signed_version = parse_version(*signed_text);
    if (!signed_version || *signed_version != offer.version) {
        co_return veltor::Error("The update was signed for version " + *signed_text +
                                " but the update endpoint announced version " + offer.version.to_string() +
                                ". The endpoint response may have been tampered with to force installing a "
                                "different release.");
    }

    if (auto installed = install_bundle(bundle, *package, settings.unpack); !installed) {
        co_return veltor::Error(installed.error().full());
    }
    hooks.emit(Progress{"installing", downloaded, std::nullopt});
    hooks.restart();
    co_return veltor::Status();
}

}  // namespace veltor_desktop::update
