// veltora-host: the host task without the desktop shell, for development and
// tests. Configured by the environment and "--test-pattern" like the shell's
// host task; logs to standard output; stops on SIGINT or SIGTERM.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "veltor/fs.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/access/auth.hpp"
#include "veltor_agent/host/host_status.hpp"
#include "veltor_agent/host/runtime.hpp"
#include "veltor_agent/host/state_dir.hpp"
#include "veltor_agent/host/state_lock.hpp"
#include "veltor_agent/session/ice.hpp"
#include "veltor_agent/session/pipeline.hpp"

namespace host = veltor_agent::host;

namespace {

constexpr std::string_view kUsage = R"(Usage: veltora-host [--test-pattern]

Makes this device reachable through a signalling server and serves the
viewers and agents that prove its password or their token. Prints the device
id and the access password, logs to standard output, stops on Ctrl-C.

  --test-pattern   send a moving test picture instead of the screen
  --help           show this text

Environment:
  VELTORA_SERVER            signalling URL (default ws://127.0.0.1:8080/ws)
  VELTORA_STATE_DIR         where identity, password, agents and activity log
                            are kept (default ~/.veltor); one host per directory
  VELTORA_DEVICE_ID         a fixed device id instead of the stored one
  VELTORA_PASSWORD          the access password (at least 6 letters or digits),
                            never written to disk
  VELTORA_REQUIRE_APPROVAL  1: every connection needs approval on the device
  VELTORA_APPROVAL          allow: approve such connections without asking
                            (there is no prompt without the desktop shell)
  VELTORA_RES               720, 1440 or native (default 1080 lines)
  VELTORA_FPS, VELTORA_BITRATE_KBPS, VELTORA_ENCODER=software
  VELTORA_ICE_POLICY=relay, VELTORA_STUN, VELTORA_TURN_URL, VELTORA_TURN_USER,
  VELTORA_TURN_PASS
  VELTORA_DOWNLOAD_DIR, VELTORA_MAX_FILE_MB, VELTORA_CLIPBOARD=off
  SPDLOG_LEVEL              log filter, such as "info" or "info,veltor_agent::host=debug"
)";

bool wants_help(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (wants_help(argc, argv)) {
        std::cout << kUsage;
        return EXIT_SUCCESS;
    }
    veltor_agent::prepare_host_process();
    veltor::log::init_from_env();
    const auto log = veltor::log::get("veltor_host");

    // Every piece of state below tolerates a missing directory, so a host
    // whose identity and password come from the environment still runs.
    const auto dir = veltor_agent::state_dir();
    if (const auto made = veltor_agent::create_state_dir(dir); !made) {
        log->warn("could not create the state directory {}: {}", veltor::fs::lossy_text(dir),
                  made.error().full());
    }
    const auto lock = veltor_agent::lock_state_dir(dir);
    if (!lock) {
        log->error("{}", lock.error().message());
        return EXIT_FAILURE;
    }
    std::string device_id = host::device_id();
    host::set_current_device_id(device_id);
    std::string password = veltor_agent::auth::load_or_create_password();
    const auto cfg = veltor_agent::pipeline::PipelineConfig::from_env();

    veltor_agent::TaskEnd end{};
    {
        veltor_agent::HostRuntime runtime;
        // From here on a stop signal ends the host in order, also one that
        // comes before the task has started.
        runtime.stop_on_signals();
        // The operator's own terminal is the one place where the password is
        // shown: whoever connects needs both values.
        std::cout << "Veltora host\n  device id: " << device_id << "\n  password:  " << password << "\n"
                  << std::flush;
        const auto task =
            runtime.start({veltor_agent::session::server_url(), std::move(device_id), std::move(password), cfg});
        end = runtime.wait();
    }
    log->info("stopped");
    return end == veltor_agent::TaskEnd::Cancelled ? EXIT_SUCCESS : EXIT_FAILURE;
}
