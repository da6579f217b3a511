#include "veltor_agent/access/approval.hpp"

#include <array>

#include "veltor/utf8.hpp"

namespace veltor_agent::approval {
namespace {

constexpr std::string_view kAgentPrefix = "AI agent ";
constexpr std::string_view kOpenQuote = "\u201C";
constexpr std::string_view kCloseQuote = "\u201D";
constexpr std::string_view kBeforeOrigin = " (";

// Strips every leading and trailing straight or curly double quotation mark.
std::string_view strip_quotes(std::string_view text) {
    static constexpr std::array<std::string_view, 3> kQuotes = {"\"", kOpenQuote, kCloseQuote};
    for (bool changed = true; changed;) {
        changed = false;
        for (const std::string_view q : kQuotes) {
            if (text.starts_with(q)) {
                text.remove_prefix(q.size());
                changed = true;
            }
            if (text.ends_with(q)) {
                text.remove_suffix(q.size());
                changed = true;
            }
        }
    }
    return text;
}

}  // namespace

std::string agent_label(std::string_view name, std::string_view origin) {
    std::string label(kAgentPrefix);
    label += kOpenQuote;
    label += name;
    label += kCloseQuote;
    label += kBeforeOrigin;
    label += origin;
    label += ')';
    return label;
}

std::optional<std::string_view> quoted_agent_name(std::string_view label) {
    if (!label.starts_with(kAgentPrefix)) return std::nullopt;
    std::string_view rest = label.substr(kAgentPrefix.size());
    if (const auto cut = rest.find(kBeforeOrigin); cut != std::string_view::npos) rest = rest.substr(0, cut);
    return rest;
}

std::optional<std::string> agent_name(std::string_view label) {
    const auto quoted = quoted_agent_name(label);
    if (!quoted) return std::nullopt;
    return std::string(strip_quotes(veltor::utf8::trim(*quoted)));
}

}  // namespace veltor_agent::approval
