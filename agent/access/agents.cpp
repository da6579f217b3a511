#include "veltor_agent/access/agents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "veltor/crypto.hpp"
#include "veltor/fs.hpp"
#include "veltor/json.hpp"
#include "veltor/log.hpp"
#include "veltor/utf8.hpp"
#include "veltor_agent/host/state_dir.hpp"

namespace veltor_agent::agents {
namespace {

using Json = veltor::json::Value;

constexpr std::array<std::string_view, 4> SCOPE_NAMES = {"view", "input", "files", "exec"};
constexpr std::size_t MAX_NAME_LENGTH = 40;
constexpr unsigned SECRET_FILE_MODE = 0600;
constexpr std::array<std::pair<char, std::uint64_t>, 4> TTL_UNITS = {
    {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}}};

// `add` and `revoke` each read, change and write the whole list; without this
// lock two overlapping calls would each save their own copy and lose the other's change.
std::mutex change_lock;

std::filesystem::path store_path() { return state_dir() / "agents.json"; }

// Every agent is refused while the file cannot be used, and the host re-reads
// it every 3 seconds and on every control request: the owner hears why once
// per damage (a damaged file that changes, or comes back after a good read,
// is told of again).
class DamageNotice {
public:
    void damaged(const std::string& what, const std::string& why) {
        {
            std::lock_guard lock(mutex_);
            if (told_ == what) return;
            told_ = what;
        }
        veltor::log::get("veltor_agent::agents")
            ->warn("{} is skipped, so no agent can log in until it is fixed or removed: {}",
                   veltor::fs::lossy_text(store_path()), why);
    }

    void fine() {
        std::lock_guard lock(mutex_);
        told_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<std::string> told_;  // the damaged content's size and hash, or "unreadable"
};

DamageNotice damage_notice;

std::string dump(const Json& value) { return veltor::json::dump_lossy(value); }

// ---- the file's text -------------------------------------------------------

void append_texts(std::string& out, const std::vector<std::string>& items) {
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += "      ";
        out += dump(Json(items[i]));
        out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += "    ]";
}

void append_record(std::string& out, const AgentCred& cred) {
    out += "  {\n";
    out += "    \"id\": " + dump(Json(cred.id)) + ",\n";
    out += "    \"name\": " + dump(Json(cred.name)) + ",\n";
    out += "    \"token\": " + dump(Json(cred.token)) + ",\n";
    out += "    \"scopes\": ";
    append_texts(out, cred.scopes);
    out += ",\n";
    out += fmt::format("    \"unattended\": {},\n", cred.unattended);
    out += fmt::format("    \"created\": {},\n", cred.created);
    out += "    \"expires\": " + (cred.expires ? std::to_string(*cred.expires) : "null") + ",\n";
    out += "    \"deny\": ";
    append_texts(out, cred.deny);
    out += "\n  }";
}

// The keys of one record. Numbers must be non-negative integers without
// fraction or exponent that fit in 64 bits; "expires" may be null.
constexpr auto kRecordFields = std::tuple{
    veltor::json::required("id", &AgentCred::id),
    veltor::json::required("name", &AgentCred::name),
    veltor::json::required("token", &AgentCred::token),
    veltor::json::required("scopes", &AgentCred::scopes),
    veltor::json::defaulted("unattended", &AgentCred::unattended),
    veltor::json::required("created", &AgentCred::created),
    veltor::json::defaulted("expires", &AgentCred::expires),
    veltor::json::defaulted("deny", &AgentCred::deny),
};

// A file of many credentials is still small; this only keeps a damaged or
// hostile file from costing unbounded memory.
constexpr veltor::json::Options kFileOptions{
    .max_bytes = std::size_t{16} << 20,
    .repeats = veltor::json::Repeats::RefuseAll,
    // An editor may have saved the file with a byte order mark.
    .byte_order_mark = true,
    // The file holds tokens: a damaged one must not be quoted into a log or
    // an error shown to the user.
    .quote_text = false,
};

// A read for changing the store: a missing file is an empty list, while a file
// that exists but cannot be read or parsed is an error, so that the change is
// refused instead of replacing credentials the user may still want.
veltor::Result<std::vector<AgentCred>> load_for_change() {
    const std::filesystem::path path = store_path();
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) {
        return std::vector<AgentCred>{};
    }
    const std::string shown = veltor::fs::lossy_text(path);
    const std::optional<std::string> text = veltor::fs::read(path);
    if (!text) {
        return veltor::Error(
            fmt::format("the agent credentials file {} cannot be read; fix or remove it first", shown));
    }
    auto creds = parse(*text);
    if (!creds.ok()) {
        return creds.error().context(
            fmt::format("the agent credentials file {} cannot be parsed; fix or remove it first", shown));
    }
    return creds;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > MAX_NAME_LENGTH) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
    });
}

bool known_scope(std::string_view name) {
    return std::find(SCOPE_NAMES.begin(), SCOPE_NAMES.end(), name) != SCOPE_NAMES.end();
}

}  // namespace

Scopes Scopes::parse(const std::vector<std::string>& names) {
    const auto has = [&names](std::string_view scope) {
        return std::find(names.begin(), names.end(), scope) != names.end();
    };
    return Scopes{has("view"), has("input"), has("files"), has("exec")};
}

std::vector<std::string> Scopes::names() const {
    const std::array<bool, 4> set = {view, input, files, exec};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (set[i]) out.emplace_back(SCOPE_NAMES[i]);
    }
    return out;
}

bool AgentCred::expired_at(std::uint64_t now) const { return expires && now >= *expires; }

bool AgentCred::expired() const { return expired_at(unix_now()); }

Role AgentCred::role(bool headless) const {
    return Role{name, id, Scopes::parse(scopes), deny, unattended, headless};
}

std::uint64_t unix_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string serialize(const std::vector<AgentCred>& creds) {
    if (creds.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < creds.size(); ++i) {
        append_record(out, creds[i]);
        out += i + 1 < creds.size() ? ",\n" : "\n";
    }
    out += "]";
    return out;
}

veltor::Result<std::vector<AgentCred>> parse(std::string_view text) {
    auto doc = veltor::json::parse(text, kFileOptions);
    if (!doc) return doc.error().context("not valid JSON");
    const Json& list = doc->value();
    if (!list.is_array()) return veltor::Error("not a JSON array");
    std::vector<AgentCred> creds;
    creds.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto cred = veltor::json::read_record(list[i], kRecordFields);
        if (!cred.ok()) return cred.error().context(fmt::format("record {}", i));
        creds.push_back(std::move(cred).value());
    }
    return creds;
}

std::vector<AgentCred> load() {
    const std::filesystem::path path = store_path();
    const std::optional<std::string> text = veltor::fs::read(path);
    if (!text) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec) || ec) damage_notice.damaged("unreadable", "it cannot be read");
        else damage_notice.fine();
        return {};
    }
    auto creds = parse(*text);
    if (!creds.ok()) {
        // The parse error never quotes the file, which holds tokens.
        const std::string content = std::to_string(text->size()) + ":" + std::to_string(std::hash<std::string>{}(*text));
        damage_notice.damaged(content, "it cannot be parsed: " + creds.error().full());
        return {};
    }
    damage_notice.fine();
    return std::move(creds).value();
}

veltor::Status save(const std::vector<AgentCred>& creds) {
    const std::filesystem::path path = store_path();
    if (auto made = create_state_dir(path.parent_path()); !made.ok()) return made;
    return veltor::fs::replace(path, path.parent_path() / "agents.json.tmp", serialize(creds), SECRET_FILE_MODE);
}

veltor::Result<AgentCred> add(std::string_view name, const std::vector<std::string>& scopes, bool unattended,
                              std::optional<std::uint64_t> ttl_seconds, std::vector<std::string> deny) {
    const std::string_view trimmed = veltor::utf8::trim(name);
    if (!valid_name(trimmed)) return veltor::Error("name must be 1-40 letters, digits, '-' or '_'");
    if (scopes.empty()) return veltor::Error("at least one scope is required");
    for (const std::string& scope : scopes) {
        if (!known_scope(scope)) {
            return veltor::Error(
                fmt::format("unknown scope '{}' (valid: {})", scope, fmt::join(SCOPE_NAMES, ", ")));
        }
    }

    const std::lock_guard lock(change_lock);
    auto loaded = load_for_change();
    if (!loaded.ok()) return loaded.error();
    std::vector<AgentCred> creds = std::move(loaded).value();
    const bool taken =
        std::any_of(creds.begin(), creds.end(), [trimmed](const AgentCred& c) { return c.name == trimmed; });
    if (taken) return veltor::Error(fmt::format("an agent named '{}' already exists (revoke it first)", trimmed));

    AgentCred cred;
    cred.id = veltor::crypto::random_hex(4);
    cred.name = std::string(trimmed);
    cred.token = std::string(TOKEN_PREFIX) + veltor::crypto::random_hex(24);
    cred.scopes = scopes;
    cred.unattended = unattended;
    cred.created = unix_now();
    if (ttl_seconds) {
        // A lifetime that would end beyond the largest time is held at the
        // largest time: the credential then never expires in practice, which is
        // what such a lifetime asks for.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - cred.created;
        cred.expires = cred.created + std::min(*ttl_seconds, room);
    }
    cred.deny = std::move(deny);

    creds.push_back(cred);
    if (auto saved = save(creds); !saved.ok()) return saved.error();
    return cred;
}

std::optional<AgentCred> lookup(std::string_view id) {
    const std::uint64_t now = unix_now();
    for (AgentCred& cred : load()) {
        if (cred.id == id && !cred.expired_at(now)) return std::move(cred);
    }
    return std::nullopt;
}

veltor::Result<bool> revoke(std::string_view key) {
    const std::lock_guard lock(change_lock);
    auto loaded = load_for_change();
    if (!loaded.ok()) return loaded.error();
    std::vector<AgentCred> creds = std::move(loaded).value();
    const auto removed = std::erase_if(creds, [key](const AgentCred& c) { return c.name == key || c.id == key; });
    if (removed == 0) return false;
    if (auto saved = save(creds); !saved.ok()) return saved.error();
    return true;
}

std::optional<std::uint64_t> parse_ttl(std::string_view text) {
    text = veltor::utf8::trim(text);
    if (text.empty()) return std::nullopt;
    std::uint64_t unit = 1;
    if (!is_digit(text.back())) {
        const auto suffix = std::find_if(TTL_UNITS.begin(), TTL_UNITS.end(),
                                         [&](const auto& u) { return u.first == text.back(); });
        if (suffix == TTL_UNITS.end()) return std::nullopt;
        unit = suffix->second;
        text.remove_suffix(1);
    }
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t number = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (max - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    // A lifetime whose seconds leave the unsigned 64-bit range is refused like
    // a number that does: both are text no one means as a real lifetime.
    if (number == 0 || number > max / unit) return std::nullopt;
    return number * unit;
}

std::string connect_string(const AgentCred& cred, std::string_view server, std::string_view device) {
    // nlohmann's object keeps its keys sorted, which is the order the format asks for.
    Json payload = Json::object();
    payload["cred"] = cred.id;
    payload["device"] = std::string(device);
    payload["name"] = cred.name;
    payload["server"] = std::string(server);
    payload["token"] = cred.token;
    payload["v"] = 1;
    return std::string(CONNECT_PREFIX) + veltor::crypto::base64url_encode(veltor::crypto::as_bytes(dump(payload)));
}

}  // namespace veltor_agent::agents
