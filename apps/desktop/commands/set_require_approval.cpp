// set_require_approval {on}: saved, and followed from the host's next
// admission; a running session goes on.
#include "commands/command.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "veltor_agent/host/host.hpp"
#include "veltor_agent/host/state_dir.hpp"

namespace veltor_desktop::commands {
namespace {

namespace json = veltor::json;

void set_require_approval(const SwitchArgs& args, Context& ctx, Respond reply) {
    {
        const std::lock_guard lock(ctx.state.inner_mutex);
        ctx.state.inner.settings.require_approval = args.on;
        save_settings(veltor_agent::state_dir(), ctx.state.inner.settings);
        veltor_agent::host::set_require_approval(args.on);
    }
    reply(Value(nullptr));
}

const Registered registered_set_require_approval{command<SwitchArgs>(
    "set_require_approval", Runs::Main,
    std::make_tuple(json::required("on", &SwitchArgs::on)),
    set_require_approval)};

}  // namespace
}  // namespace veltor_desktop::commands
