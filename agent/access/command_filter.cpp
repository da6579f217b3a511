// The command safety filter: refuses the commands of an agent that match one
// of its credential's deny rules or look destructive.
#include "veltor_agent/access/command_filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>

#include "veltor/utf8.hpp"

namespace veltor_agent::command_filter {
namespace {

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

}  // namespace veltor_agent::command_filter
