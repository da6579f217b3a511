// set_sharing {on}: switches hosting as the tray's check item does.
#include "commands/command.hpp"
#include "state.hpp"

namespace veltor_desktop::commands {
namespace {

namespace json = veltor::json;

void set_sharing(const SwitchArgs& args, Context& ctx, Respond reply) {
    apply_sharing(ctx.state, args.on);
    reply(Value(nullptr));
}

const Registered registered_set_sharing{command<SwitchArgs>(
    "set_sharing", Runs::Main,
    std::make_tuple(json::required("on", &SwitchArgs::on)),
    set_sharing)};

}  // namespace
}  // namespace veltor_desktop::commands
