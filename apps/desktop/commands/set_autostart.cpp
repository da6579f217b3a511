// set_autostart {on}: switches start at login and answers the state that
// holds afterwards, which is also how a failure shows.
#include "commands/command.hpp"
#include "platform/autostart.hpp"
#include "veltor/log.hpp"

namespace veltor_desktop::commands {
namespace {

namespace json = veltor::json;

void set_autostart(const SwitchArgs& args, Context& ctx, Respond reply) {
    const auto autostart = platform::Autostart::for_this_user(ctx.executable);
    const auto changed = args.on ? autostart.enable() : autostart.disable();
    if (!changed.ok()) veltor::log::get("veltor_desktop")->warn("start at login not changed: {}", changed.error().full());
    reply(Value(autostart.enabled()));
}

const Registered registered_set_autostart{command<SwitchArgs>(
    "set_autostart", Runs::Main,
    std::make_tuple(json::required("on", &SwitchArgs::on)),
    set_autostart)};

}  // namespace
}  // namespace veltor_desktop::commands
