// set_server_url {url}: the viewer's signalling address becomes the host's
// when it is a WebSocket address that changes something.
#include "commands/command.hpp"
#include "host_settings.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "veltor_agent/host/state_dir.hpp"

namespace veltor_desktop::commands {
namespace {

namespace json = veltor::json;

void set_server_url(const ServerUrlArgs& args, Context& ctx, Respond reply) {
    {
        const std::lock_guard lock(ctx.state.inner_mutex);
        Inner& inner = ctx.state.inner;
        if (auto url = adoptable_server_url(args.url, inner.server_url())) {
            inner.settings.server_url = std::move(*url);
            save_settings(veltor_agent::state_dir(), inner.settings);
            inner.start(ctx.state.id_in_use());
        }
    }
    reply(Value(nullptr));
}

const Registered registered_set_server_url{command<ServerUrlArgs>(
    "set_server_url", Runs::Main,
    std::make_tuple(json::required("url", &ServerUrlArgs::url)),
    set_server_url)};

}  // namespace
}  // namespace veltor_desktop::commands
