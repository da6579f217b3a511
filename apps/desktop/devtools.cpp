#include "devtools.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "veltor/env.hpp"

namespace veltor_desktop::devtools {
namespace {

constexpr const char* kRemoteDebugging = "QTWEBENGINE_REMOTE_DEBUGGING";
constexpr const char* kChromiumFlags = "QTWEBENGINE_CHROMIUM_FLAGS";

// One flag of QTWEBENGINE_CHROMIUM_FLAGS: its text as written and as the
// web engine reads it, quotes removed.
struct Flag {
    std::string_view written;
    std::string read;
};

// The web engine's own split: blanks (spaces only) separate flags outside
// double quotes; the quotes themselves are dropped.
std::vector<Flag> split_flags(std::string_view flags) {
    std::vector<Flag> out;
    std::optional<std::size_t> start;
    bool quoted = false;
    std::string read;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const char c = flags[i];
        if (!start) {
            if (c == ' ') continue;
            start = i;
        }
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            out.push_back({flags.substr(*start, i - *start), std::move(read)});
            read.clear();
            start.reset();
        } else {
            read += c;
        }
    }
    if (start) out.push_back({flags.substr(*start), std::move(read)});
    return out;
}

}  // namespace

bool is_remote_debugging_switch(std::string_view arg) {
    // Chromium takes "--" and "-" alike as the start of a switch.
    if (arg.starts_with("--")) arg.remove_prefix(2);
    else if (arg.starts_with("-")) arg.remove_prefix(1);
    else return false;
    return arg.starts_with("remote-debugging");
}

std::string without_remote_debugging(std::string_view flags) {
    std::string out;
    for (const Flag& flag : split_flags(flags)) {
        if (is_remote_debugging_switch(flag.read)) continue;
        if (!out.empty()) out += ' ';
        out += flag.written;
    }
    return out;
}

bool close_remote_debugging(std::vector<char*>& args) {
    // Any bytes: a switch beside text that is not UTF-8 still opens the port.
    bool closed = veltor::env::bytes(kRemoteDebugging).has_value();
    ::unsetenv(kRemoteDebugging);
    if (const auto flags = veltor::env::bytes(kChromiumFlags);
        flags && std::ranges::any_of(split_flags(*flags), [](const Flag& flag) {
            return is_remote_debugging_switch(flag.read);
        })) {
        closed = true;
        ::setenv(kChromiumFlags, without_remote_debugging(*flags).c_str(), 1);
    }
    // The program's name is never a switch.
    const auto first = args.empty() ? args.end() : args.begin() + 1;
    const auto removed = std::remove_if(first, args.end(), [](const char* arg) {
        return arg != nullptr && is_remote_debugging_switch(arg);
    });
    closed = closed || removed != args.end();
    args.erase(removed, args.end());
    return closed;
}

}  // namespace veltor_desktop::devtools
