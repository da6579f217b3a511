// veltora-host: the host task without the desktop shell, for development and
// tests. Configured by the environment and "--test-pattern" like the shell's
// host task; logs to standard output; stops on SIGINT or SIGTERM.
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

#include "veltor/fs.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/auth.hpp"
#include "veltor_agent/host_status.hpp"
#include "veltor_agent/ice.hpp"
#include "veltor_agent/pipeline.hpp"
#include "veltor_agent/runtime.hpp"
#include "veltor_agent/state_dir.hpp"

namespace host = veltor_agent::host;

int main() {
    veltor_agent::prepare_host_process();
    veltor::log::init_from_env();
    const auto log = veltor::log::get("veltor_host");

    // Every piece of state below tolerates a missing directory, so a host
    // whose identity and password come from the environment still runs.
    const auto dir = veltor_agent::state_dir();
    if (const auto made = veltor::fs::create_dirs(dir); !made) {
        log->warn("could not create the state directory {}: {}", veltor::fs::lossy_text(dir),
                  made.error().full());
    }
    std::string device_id = host::device_id();
    host::set_current_device_id(device_id);
    std::string password = veltor_agent::auth::load_or_create_password();
    const auto cfg = veltor_agent::pipeline::PipelineConfig::from_env();

    // The operator's own terminal is the one place where the password is shown:
    // whoever connects needs both values.
    std::cout << "Veltora host\n  device id: " << device_id << "\n  password:  " << password << "\n" << std::flush;

    veltor_agent::TaskEnd end{};
    {
        veltor_agent::HostRuntime runtime;
        runtime.stop_on_signals();
        runtime.start({veltor_agent::session::server_url(), std::move(device_id), std::move(password), cfg});
        end = runtime.wait();
    }
    log->info("stopped");
    return end == veltor_agent::TaskEnd::Cancelled ? EXIT_SUCCESS : EXIT_FAILURE;
}
