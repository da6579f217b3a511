#include "veltor/json.hpp"

#include <algorithm>
#include <set>

namespace veltor::json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Checks what a text would cost before the document is built: one pass over
// the bytes, tracking only whether it is inside a string and how deep it is.
Status prescan(std::string_view text, const Options& options) {
    if (text.size() > options.max_bytes) {
        return Error("the text is " + std::to_string(text.size()) + " bytes long, more than the limit of " +
                     std::to_string(options.max_bytes));
    }
    // The JSON reader takes a NUL byte for the end of the text and would
    // ignore whatever follows it; no valid text holds one.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return Error("unexpected NUL byte at offset " + std::to_string(nul));
    }
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > options.max_depth) {
                return Error("nested deeper than " + std::to_string(options.max_depth) + " levels");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

// Notes repeated keys while the reader builds the document, which on its own
// keeps the last of two equal keys without a word.
class RepeatWatch {
public:
    explicit RepeatWatch(Repeats repeats) : repeats_(repeats) {}

    bool on_event(int depth, Value::parse_event_t event, const Value& parsed) {
        if (repeats_ == Repeats::RefuseAll) {
            if (event == Value::parse_event_t::object_start) open_.emplace_back();
            else if (event == Value::parse_event_t::object_end) open_.pop_back();
            else if (event == Value::parse_event_t::key && !first_repeat_) note(open_.back(), parsed, first_repeat_);
        } else if (event == Value::parse_event_t::key && depth == 1) {
            std::optional<std::string> repeat;
            note(top_level_, parsed, repeat);
            if (repeat && std::find(repeated_.begin(), repeated_.end(), *repeat) == repeated_.end()) {
                repeated_.push_back(std::move(*repeat));
            }
        }
        return true;
    }

    const std::optional<std::string>& first_repeat() const { return first_repeat_; }
    std::vector<std::string> take_repeated() { return std::move(repeated_); }

private:
    static void note(std::set<std::string, std::less<>>& seen, const Value& key, std::optional<std::string>& repeat) {
        const auto& text = key.get_ref<const std::string&>();
        if (!seen.insert(text).second) repeat = text;
    }

    const Repeats repeats_;
    std::vector<std::set<std::string, std::less<>>> open_;
    std::set<std::string, std::less<>> top_level_;
    std::optional<std::string> first_repeat_;
    std::vector<std::string> repeated_;
};

// A syntax error's message without the text read last, which the reader
// quotes ("...; last read: '<text>'" and what it expected): the position and
// the reason stay. What follows the quoted text goes too, since the text may
// itself look like the reader's own words.
std::string without_text(std::string_view message) {
    return std::string(message.substr(0, message.find("; last read: '")));
}

std::string found_text(const Value& found) {
    if (found.is_number()) return "number " + found.dump();
    return found.type_name();
}

}  // namespace

bool Document::repeated(std::string_view key) const {
    return std::find(repeated_.begin(), repeated_.end(), key) != repeated_.end();
}

Result<Document> parse(std::string_view text, const Options& options) {
    if (options.byte_order_mark && text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    // The JSON reader would skip a mark of its own accord.
    if (text.starts_with(kByteOrderMark)) return Error("unexpected byte order mark");
    if (Status bounded = prescan(text, options); !bounded) return bounded.error();

    Document doc;
    try {
        if (options.repeats == Repeats::LastWins) {
            doc.value_ = Value::parse(text);
        } else {
            RepeatWatch watch(options.repeats);
            doc.value_ = Value::parse(text, [&watch](int depth, Value::parse_event_t event, Value& parsed) {
                return watch.on_event(depth, event, parsed);
            });
            if (watch.first_repeat()) {
                if (!options.quote_text) return Error("duplicate key");
                return Error("duplicate key " + detail::quoted(*watch.first_repeat()));
            }
            doc.repeated_ = watch.take_repeated();
        }
    } catch (const Value::exception& e) {
        return Error(options.quote_text ? std::string(e.what()) : without_text(e.what()));
    }
    return doc;
}

Error wrong_type(std::string_view key, std::string_view expected, const Value& found) {
    return Error("invalid type for " + detail::quoted(key) + ": expected " + std::string(expected) + ", found " +
                 found_text(found));
}

namespace detail {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

Error missing_field(std::string_view key) { return Error("missing field " + quoted(key)); }

Error duplicate_field(std::string_view key) { return Error("duplicate field " + quoted(key)); }

Error not_a(std::string_view expected, const Value& found) {
    return Error("invalid type: expected " + std::string(expected) + ", found " + found_text(found));
}

Error too_many_elements(std::string_view tag, std::size_t at_most) {
    return Error("too many elements for " + quoted(tag) + ": expected at most " + std::to_string(at_most));
}

Error unknown_tag(std::string_view tag, const std::vector<std::string_view>& valid) {
    std::string list;
    for (std::string_view name : valid) {
        if (!list.empty()) list += ", ";
        list += quoted(name);
    }
    return Error("unknown variant " + quoted(tag) + ", expected one of " + list);
}

}  // namespace detail
}  // namespace veltor::json
