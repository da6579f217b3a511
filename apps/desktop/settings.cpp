#include "settings.hpp"

#include <tuple>

#include "veltor/fs.hpp"
#include "veltor/json.hpp"
#include "veltor_agent/host/state_dir.hpp"

namespace veltor_desktop {
namespace {

namespace json = veltor::json;

constexpr const char* kFileName = "desktop.json";

template <typename T>
std::string value_text(const std::optional<T>& value) {
    if (!value) return "null";
    return json::dump_lossy(json::Value(*value));
}

}  // namespace

Settings parse_settings(std::string_view text) {
    auto doc = json::parse(text, json::Options{.repeats = json::Repeats::RefuseFields});
    if (!doc) return {};
    static constexpr auto kFields = std::make_tuple(json::defaulted("server_url", &Settings::server_url),
                                                    json::defaulted("sharing", &Settings::sharing),
                                                    json::defaulted("require_approval", &Settings::require_approval));
    auto settings = json::read_record(*doc, kFields);
    if (!settings) return {};
    return std::move(settings).value();
}

std::string render_settings(const Settings& settings) {
    return "{\n  \"server_url\": " + value_text(settings.server_url) + ",\n  \"sharing\": " +
           value_text(settings.sharing) + ",\n  \"require_approval\": " + value_text(settings.require_approval) +
           "\n}";
}

Settings load_settings(const std::filesystem::path& state_dir) {
    const auto text = veltor::fs::read(state_dir / kFileName);
    if (!text) return {};
    return parse_settings(*text);
}

void save_settings(const std::filesystem::path& state_dir, const Settings& settings) {
    (void)veltor_agent::create_state_dir(state_dir);
    // Replaced through a temporary file: a crash mid-write leaves the old
    // settings rather than a torn file that would read as "no settings".
    (void)veltor::fs::replace(state_dir / kFileName, state_dir / "desktop.json.tmp",
                                       render_settings(settings), 0666);
}

}  // namespace veltor_desktop
