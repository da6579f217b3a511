// The text messages of the "sync" channel in both directions.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <vector>

#include "veltor_agent/sync.hpp"

namespace veltor_agent::sync {
namespace {

using nlohmann::json;
using Ordered = nlohmann::ordered_json;

// A top-level JSON object with the keys as they were written, repeats
// included (the parsed value keeps only the last of repeated keys).
struct Document {
    json value;
    std::vector<std::string> keys;

    bool once(std::string_view key) const {
        return std::count(keys.begin(), keys.end(), key) == 1;
    }
};

std::optional<Document> read_object(std::string_view text) {
    Document doc;
    auto collect_keys = [&doc](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) doc.keys.push_back(parsed.get<std::string>());
        return true;
    };
    try {
        doc.value = json::parse(text.begin(), text.end(), collect_keys);
    } catch (const json::exception&) {
        return std::nullopt;  // not JSON, or text that is not UTF-8
    }
    if (!doc.value.is_object()) return std::nullopt;
    return doc;
}

// A field that the message names: present exactly once.
const json* field(const Document& doc, std::string_view key) {
    if (!doc.once(key)) return nullptr;
    return &doc.value.at(std::string(key));
}

std::optional<std::string> text_field(const Document& doc, std::string_view key) {
    const json* value = field(doc, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// An integer written without fraction or exponent, from 0 to `max`.
std::optional<std::uint64_t> unsigned_field(const Document& doc, std::string_view key, std::uint64_t max) {
    const json* value = field(doc, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number <= max) return number;
        return std::nullopt;
    }
    if (value->is_number_integer() && value->get<std::int64_t>() == 0) return 0;  // written as -0
    return std::nullopt;
}

std::optional<std::uint32_t> id_field(const Document& doc) {
    const auto id = unsigned_field(doc, "id", std::numeric_limits<std::uint32_t>::max());
    if (!id) return std::nullopt;
    return static_cast<std::uint32_t>(*id);
}

std::string dump(const Ordered& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<In> parse_in(std::string_view text) {
    const auto doc = read_object(text);
    if (!doc) return std::nullopt;
    const auto tag = text_field(*doc, "t");
    if (!tag) return std::nullopt;
    if (*tag == "clip") {
        auto clip = text_field(*doc, "text");
        if (!clip) return std::nullopt;
        return Clip{std::move(*clip)};
    }
    const auto id = id_field(*doc);
    if (!id) return std::nullopt;
    if (*tag == "fs") {
        auto name = text_field(*doc, "name");
        const auto size = unsigned_field(*doc, "size", std::numeric_limits<std::uint64_t>::max());
        if (!name || !size) return std::nullopt;
        return Start{*id, std::move(*name), *size};
    }
    if (*tag == "fe") return End{*id};
    if (*tag == "fc") return Cancel{*id};
    return std::nullopt;
}

std::string to_json(const Clip& clip) {
    Ordered message;
    message["t"] = "clip";
    message["text"] = clip.text;
    return dump(message);
}

std::string to_json(const Progress& progress) {
    Ordered message;
    message["t"] = "fp";
    message["id"] = progress.id;
    message["bytes"] = progress.bytes;
    return dump(message);
}

std::string to_json(const Done& done) {
    Ordered message;
    message["t"] = "fa";
    message["id"] = done.id;
    message["ok"] = done.ok;
    if (done.bytes) message["bytes"] = *done.bytes;
    if (done.name) message["name"] = *done.name;
    if (done.dir) message["dir"] = *done.dir;
    if (done.error) message["error"] = *done.error;
    return dump(message);
}

}  // namespace veltor_agent::sync
