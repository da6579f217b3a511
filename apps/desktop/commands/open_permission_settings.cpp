// open_permission_settings {pane}: on this platform the X server grants
// screen capture and input injection to every client of the display, so
// there is no privacy pane to show; the request is noted and answered.
#include "commands/command.hpp"
#include "veltor/log.hpp"

namespace veltor_desktop::commands {

void open_permission_settings(const PaneArgs& args, Context&, Respond reply) {
    veltor::log::get("veltor_desktop")->info("no permission settings to open for \"{}\" on this desktop", args.pane);
    reply(Value(nullptr));
}

}  // namespace veltor_desktop::commands
