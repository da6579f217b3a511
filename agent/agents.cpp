#include "veltor_agent/agents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "veltor/crypto.hpp"
#include "veltor/fs.hpp"
#include "veltor/json.hpp"
#include "veltor/log.hpp"
#include "veltor/utf8.hpp"
#include "veltor_agent/state_dir.hpp"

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

// ---- command safety filter -------------------------------------------------

// A nested "cmd /c" or "powershell -command" is examined by one more level of
// the filter. Real commands nest once or twice; the bound keeps a request that
// nests thousands of levels from exhausting the stack, and such a command is
// refused, since what it would finally run was never looked at.
constexpr int MAX_NESTING = 8;
constexpr std::string_view TOO_DEEP = "nested too deeply to check";

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Words are separated by Unicode white space, the same definition that
// trimming uses. A byte that starts no valid sequence counts as one
// non-space character, so no later character is ever skipped over.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t len = veltor::utf8::decode(text, i, &code);
        if (len == 0) {
            ++i;
            continue;
        }
        if (veltor::utf8::is_space(code)) {
            if (i > start) words.push_back(text.substr(start, i - start));
            start = i + len;
        }
        i += len;
    }
    if (start < text.size()) words.push_back(text.substr(start));
    return words;
}

std::string_view strip_ends(std::string_view text, std::string_view chars) {
    const std::size_t first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_drive_path(std::string_view word) {
    if (word.size() < 2 || word[0] < 'a' || word[0] > 'z' || word[1] != ':') return false;
    const std::string_view rest = strip_ends(word.substr(2), "/\\");
    return rest.empty() || rest == "*" || rest == "*.*" || rest == "users" || rest == "windows" ||
           rest == "windows\\system32";
}

bool is_protected(std::string_view word) {
    static constexpr std::array<std::string_view, 25> targets = {
        "/", "~", "/*", "~/", "~\\", "~/*", "~\\*", "$home", "$home/", "$home\\",
        "/users", "/system", "/library", "%windir%", "$env:windir", "%systemroot%",
        "%userprofile%", "%userprofile%\\", "%systemdrive%", "%systemdrive%\\",
        "$env:systemroot", "$env:userprofile", "$env:userprofile\\", "$env:systemdrive",
        "$env:systemdrive\\",
    };
    const std::string_view target = strip_ends(word, "\"',");
    return std::find(targets.begin(), targets.end(), target) != targets.end() || is_drive_path(target);
}

using Args = std::vector<std::string_view>;

bool any_arg(const Args& args, const std::function<bool(std::string_view)>& test) {
    return std::any_of(args.begin(), args.end(), test);
}

bool rm_recursive_on_protected(const Args& args) {
    return any_arg(args, [](std::string_view a) {
               return a == "--recursive" || (a.starts_with('-') && !a.starts_with("--") && contains(a, "r"));
           }) &&
           any_arg(args, is_protected);
}

bool dd_to_device(const Args& args) {
    return any_arg(args, [](std::string_view a) { return a.size() >= 8 && a.starts_with("of=/dev/"); });
}

bool windows_recursive_on_protected(const Args& args) {
    return any_arg(args, [](std::string_view a) {
               return a == "/s" || (a.size() >= 2 && a.size() <= 8 && std::string_view("-recurse").starts_with(a));
           }) &&
           any_arg(args, is_protected);
}

bool names_drive(const Args& args) {
    return any_arg(args, [](std::string_view a) { return a.ends_with(':'); });
}

bool diskutil_erases(const Args& args) {
    return any_arg(args, [](std::string_view a) {
        return a == "reformat" || a == "erasedisk" || a == "erasevolume" || a == "partitiondisk";
    });
}

bool always(const Args&) { return true; }

struct ProgramRule {
    std::initializer_list<std::string_view> names;
    bool (*refuses)(const Args&);
    std::string_view reason;
};

const ProgramRule PROGRAM_RULES[] = {
    {{"rm"}, rm_recursive_on_protected, "recursive delete of a root/home directory"},
    {{"dd"}, dd_to_device, "writes straight to a disk device"},
    {{"rd", "rmdir", "del", "erase", "ri", "remove-item"}, windows_recursive_on_protected,
     "recursive delete of a drive root"},
    {{"format"}, names_drive, "formats a drive"},
    {{"mkfs", "mkfs.xfs", "mkfs.ext4", "mkfs.vfat", "newfs"}, always, "formats a disk"},
    {{"diskutil"}, diskutil_erases, "erases a disk"},
    {{"clear-disk", "format-volume", "initialize-disk"}, always, "formats or erases a disk"},
};

bool skipped_prefix(std::string_view word) {
    return contains(word, "=") || word == "env" || word == "sudo" || word == "doas" || word == "time" ||
           word == "nohup" || word == "command";
}

std::string_view program_name(std::string_view word) {
    if (const std::size_t slash = word.find_last_of("/\\"); slash != std::string_view::npos) {
        word.remove_prefix(slash + 1);
    }
    if (word.ends_with(".exe")) word.remove_suffix(4);
    return word;
}

// Shell text as the fork-bomb test reads it: words (runs of characters that
// can make up a function's name) and single other characters, with blanks
// only between them.
struct ShellToken {
    std::string_view text;  // empty past the end
    bool word = false;
    bool is(std::string_view mark) const { return !word && text == mark; }
};

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool in_function_name(char c) {
    return !is_blank(c) && std::string_view("|&;()<>{}'\"`$").find(c) == std::string_view::npos;
}

// The tokens of a text, read one at a time with a few of the next ones in
// view, so that a long command is never held as a list of tokens.
class ShellTokens {
public:
    explicit ShellTokens(std::string_view text) : text_(text) {}

    // The token `ahead` places after the current one.
    const ShellToken& at(std::size_t ahead) {
        while (window_.size() <= ahead) window_.push_back(read());
        return window_[ahead];
    }
    bool done() { return at(0).text.empty(); }
    void advance() {
        at(0);
        window_.pop_front();
        ++index_;
    }
    std::size_t index() const { return index_; }  // of the current token

private:
    ShellToken read() {
        while (next_ < text_.size() && is_blank(text_[next_])) ++next_;
        const std::size_t start = next_;
        if (next_ >= text_.size()) return {};
        if (!in_function_name(text_[next_])) return {text_.substr(next_++, 1), false};
        while (next_ < text_.size() && in_function_name(text_[next_])) ++next_;
        return {text_.substr(start, next_ - start), true};
    }

    std::string_view text_;
    std::size_t next_ = 0;  // where reading goes on
    std::deque<ShellToken> window_;
    std::size_t index_ = 0;
};

// A function definition starting at the current token: `name() body` or
// `function name [()] body`, where the body opens with "{" or "(".
struct Definition {
    std::string_view name;
    std::size_t body = 0;  // the index of the body's opening token
};

std::optional<Definition> definition_here(ShellTokens& tokens) {
    const auto empty_parens_at = [&tokens](std::size_t ahead) {
        return tokens.at(ahead).is("(") && tokens.at(ahead + 1).is(")");
    };
    if (!tokens.at(0).word) return std::nullopt;
    Definition found{tokens.at(0).text, 0};
    std::size_t body = 0;
    if (found.name == "function" && tokens.at(1).word) {
        found.name = tokens.at(1).text;
        body = empty_parens_at(2) ? 4 : 2;
    } else if (empty_parens_at(1)) {
        body = 3;
    } else {
        return std::nullopt;
    }
    if (!tokens.at(body).is("{") && !tokens.at(body).is("(")) return std::nullopt;
    found.body = tokens.index() + body;
    return found;
}

// `name|name` (or `name|&name`) starting at the current token.
bool pipes_into_itself(ShellTokens& tokens) {
    if (!tokens.at(0).word || !tokens.at(1).is("|")) return false;
    const ShellToken& callee = tokens.at(2).is("&") ? tokens.at(3) : tokens.at(2);
    return callee.word && callee.text == tokens.at(0).text;
}

// A function that pipes itself into itself: every call starts two more, at
// once, however the function is named or spaced. One pass over the tokens
// that keeps track of the bodies open at each one, so that a long command
// costs no more than its length.
bool defines_self_piping_function(std::string_view command) {
    struct Body {
        std::string_view name;
        char closer;
        int depth;  // of its own kind of bracket, counting its opener
    };
    std::vector<Body> open;
    std::map<std::string_view, int> open_names;
    std::optional<Definition> pending;
    int braces = 0;
    int parens = 0;
    for (ShellTokens tokens(command); !tokens.done(); tokens.advance()) {
        const ShellToken token = tokens.at(0);
        if (auto definition = definition_here(tokens)) pending = definition;
        if (token.is("{") || token.is("(")) {
            int& depth = token.is("{") ? braces : parens;
            ++depth;
            if (pending && pending->body == tokens.index()) {
                open.push_back({pending->name, token.is("{") ? '}' : ')', depth});
                ++open_names[pending->name];
                pending.reset();
            }
        } else if (token.is("}") || token.is(")")) {
            int& depth = token.is("}") ? braces : parens;
            if (!open.empty() && open.back().closer == token.text[0] && open.back().depth == depth) {
                --open_names[open.back().name];
                open.pop_back();
            }
            --depth;
        } else if (pipes_into_itself(tokens)) {
            const auto named = open_names.find(token.text);
            if (named != open_names.end() && named->second > 0) return true;
        }
    }
    return false;
}

std::optional<std::string> examine(std::string_view command, int depth);

// The command handed to "cmd" or PowerShell, examined as a command of its own.
std::optional<std::string> examine_nested(std::string_view name, const Args& args, int depth) {
    const auto starts_nested = [name](std::string_view a) {
        return name == "cmd" ? (a == "/c" || a == "/k") : (a == "-command" || a == "-c");
    };
    const auto marker = std::find_if(args.begin(), args.end(), starts_nested);
    if (marker == args.end()) return std::nullopt;
    if (depth >= MAX_NESTING) return std::string(TOO_DEEP);
    std::string joined;
    for (auto it = marker + 1; it != args.end(); ++it) {
        if (!joined.empty()) joined += ' ';
        joined += *it;
    }
    return examine(strip_ends(joined, "\"'"), depth + 1);
}

std::optional<std::string> examine_segment(std::string_view segment, int depth) {
    const Args words = split_words(segment);
    const auto program = std::find_if_not(words.begin(), words.end(), skipped_prefix);
    if (program == words.end()) return std::nullopt;
    const std::string_view name = program_name(*program);
    const Args args(program + 1, words.end());
    if (name == "cmd" || name == "pwsh" || name == "powershell") return examine_nested(name, args, depth);
    for (const ProgramRule& rule : PROGRAM_RULES) {
        if (std::find(rule.names.begin(), rule.names.end(), name) == rule.names.end()) continue;
        if (rule.refuses(args)) return std::string(rule.reason);
        return std::nullopt;
    }
    return std::nullopt;
}

// The checks after the deny rules, on lower-cased text.
std::optional<std::string> examine(std::string_view command, int depth) {
    if (contains(command, ":(){") || defines_self_piping_function(command)) return "looks like a fork bomb";
    std::size_t start = 0;
    while (true) {
        const std::size_t cut = command.find_first_of("\n&;|", start);
        const std::string_view segment = command.substr(start, cut == std::string_view::npos ? cut : cut - start);
        if (auto reason = examine_segment(segment, depth)) return reason;
        if (cut == std::string_view::npos) return std::nullopt;
        start = cut + 1;
    }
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

std::optional<std::string> blocked(std::string_view command, const std::vector<std::string>& deny) {
    const std::string lowered = ascii_lower(command);
    for (const std::string& rule : deny) {
        const std::string_view trimmed = veltor::utf8::trim(rule);
        if (trimmed.empty()) continue;
        const std::string lowered_rule = ascii_lower(trimmed);
        if (contains(lowered, lowered_rule)) {
            return fmt::format("matches this credential's deny rule '{}'", lowered_rule);
        }
    }
    return examine(lowered, 0);
}

}  // namespace veltor_agent::agents
