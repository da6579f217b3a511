// host_info: this device's hosting as the main window shows it.
#include "commands/command.hpp"
#include "host_report.hpp"
#include "platform/autostart.hpp"
#include "state.hpp"
#include "veltor_agent/access/activity.hpp"
#include "veltor_agent/host/host.hpp"
#include "veltor_agent/session/pipeline.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_desktop::commands {
namespace {

namespace host = veltor_agent::host;

void host_info(const NoArgs&, Context& ctx, Respond reply) {
    // Read before the lock: the log is the slowest part and needs no state.
    const auto entries = veltor_agent::activity::recent(kActivityLookback);
    HostReport report;
    {
        const std::lock_guard lock(ctx.state.inner_mutex);
        const Inner& inner = ctx.state.inner;
        report.device_id = ctx.state.id_in_use();
        report.password = inner.password;
        report.sharing = inner.settings.sharing != false;
        report.server_url = inner.server_url();
        report.autostart = platform::Autostart::for_this_user(ctx.executable).enabled();
        report.registered = host::REGISTERED.load(std::memory_order_acquire);
        report.in_session = host::IN_SESSION.load(std::memory_order_acquire);
        report.screen_permission = veltor_agent::pipeline::screen_permission_granted();
        report.require_approval = inner.settings.require_approval == true;
        report.agent_session = host::agent_session();
        report.activity = split_activity(entries);
        report.received_dir = veltor_agent::sync::display_download_dir();
        report.version = ctx.version;
        report.platform = std::string(platform_name());
    }
    reply(Value(to_json(report)));
}

const Registered registered_host_info{command<NoArgs>("host_info", Runs::Main, kNoFields, host_info)};

}  // namespace
}  // namespace veltor_desktop::commands
