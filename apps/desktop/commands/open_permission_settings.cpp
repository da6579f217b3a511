// open_permission_settings {pane}: on this platform the X server grants
// screen capture and input injection to every client of the display, so
// there is no privacy pane to show; the request is noted and answered.
#include "commands/command.hpp"
#include "veltor/log.hpp"

namespace veltor_desktop::commands {
namespace {

namespace json = veltor::json;

void open_permission_settings(const PaneArgs& args, Context&, Respond reply) {
    veltor::log::get("veltor_desktop")->info("no permission settings to open for \"{}\" on this desktop", args.pane);
    reply(Value(nullptr));
}

const Registered registered_open_permission_settings{command<PaneArgs>(
    "open_permission_settings", Runs::Main,
    std::make_tuple(json::required("pane", &PaneArgs::pane)),
    open_permission_settings)};

}  // namespace
}  // namespace veltor_desktop::commands
