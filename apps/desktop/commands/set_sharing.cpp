// set_sharing {on}: switches hosting as the tray's check item does.
#include "commands/command.hpp"
#include "state.hpp"

namespace veltor_desktop::commands {

void set_sharing(const SwitchArgs& args, Context& ctx, Respond reply) {
    apply_sharing(ctx.state, args.on);
    reply(Value(nullptr));
}

}  // namespace veltor_desktop::commands
