#include "ctl/request.hpp"

namespace veltor_agent::ctl {
namespace {

// Counts brackets outside strings; enough to refuse deep nesting before the
// parser builds anything. Malformed text is left for the parser to refuse.
bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

}  // namespace

std::optional<Request> Request::parse(std::string_view text) {
    if (!nesting_within(text, kMaxDepth)) return std::nullopt;
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return Request(std::move(value));
}

const Json* Request::member(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    const auto found = value_.find(key);
    return found == value_.end() ? nullptr : &*found;
}

std::string Request::op() const { return text("op").value_or(""); }

Outcome<std::string> Request::s(std::string_view key) const {
    if (auto found = text(key)) return std::move(*found);
    return fail("bad_request", "'" + std::string(key) + "' is required");
}

std::optional<std::string> Request::text(std::string_view key) const {
    const Json* found = member(key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::uint64_t> Request::uint(std::string_view key) const {
    const Json* found = member(key);
    // The parser keeps an integer without fraction or exponent that fits 64
    // bits as an integer, and any other number as a float.
    if (found == nullptr || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    const auto value = found->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::optional<bool> Request::flag(std::string_view key) const {
    const Json* found = member(key);
    if (found == nullptr || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

const Json* Request::object(std::string_view key) const {
    const Json* found = member(key);
    return found != nullptr && found->is_object() ? found : nullptr;
}

}  // namespace veltor_agent::ctl
