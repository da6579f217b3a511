// The text messages of the "sync" channel in both directions.
#include "veltor/json.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_agent::sync {
namespace {

using veltor::json::required;
using veltor::json::shape;
using Ordered = nlohmann::ordered_json;

// The viewer's four messages, each with its tag and its fields in wire order.
constexpr auto kShapes = std::tuple{
    shape("clip", required("text", &Clip::text)),
    shape("fs", required("id", &Start::id), required("name", &Start::name), required("size", &Start::size)),
    shape("fe", required("id", &End::id)),
    shape("fc", required("id", &Cancel::id)),
};

}  // namespace

std::optional<In> parse_in(std::string_view text) {
    auto doc = veltor::json::parse(text);
    if (!doc) return std::nullopt;
    auto message = veltor::json::read_tagged<In>(*doc, "t", kShapes);
    if (!message) return std::nullopt;
    return std::move(*message);
}

std::string to_json(const Clip& clip) {
    Ordered message;
    message["t"] = "clip";
    message["text"] = clip.text;
    return veltor::json::dump_lossy(message);
}

std::string to_json(const Progress& progress) {
    Ordered message;
    message["t"] = "fp";
    message["id"] = progress.id;
    message["bytes"] = progress.bytes;
    return veltor::json::dump_lossy(message);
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
    return veltor::json::dump_lossy(message);
}

}  // namespace veltor_agent::sync
