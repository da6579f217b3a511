#include "state.hpp"

#include "veltor/env.hpp"
#include "veltor_agent/host/host.hpp"
#include "veltor_agent/host/state_dir.hpp"

namespace veltor_desktop {

namespace host = veltor_agent::host;

std::string Inner::server_url() const {
    if (settings.server_url) return *settings.server_url;
    if (auto env = veltor::env::text("VELTORA_SERVER")) return *env;
    return kDefaultServerUrl;
}

void Inner::start(const std::string& device_id) {
    if (auto old = std::move(task)) old->cancel();
    host::REGISTERED.store(false, std::memory_order_release);
    host::IN_SESSION.store(false, std::memory_order_release);
    host::set_agent_session(std::nullopt);
    if (settings.sharing == false) return;
    task = spawn(veltor_agent::HostSettings{server_url(), device_id, password,
                                             veltor_agent::pipeline::PipelineConfig::from_env()});
}

std::string AppState::id_in_use() const {
    std::string current = host::current_device_id();
    return current.empty() ? id : current;
}

void apply_sharing(AppState& state, bool on) {
    {
        std::lock_guard lock(state.inner_mutex);
        state.inner.settings.sharing = on;
        save_settings(veltor_agent::state_dir(), state.inner.settings);
        state.inner.start(state.id_in_use());
    }
    std::lock_guard lock(state.toggle_mutex);
    if (state.toggle) state.toggle->set_checked(on);
}

}  // namespace veltor_desktop
