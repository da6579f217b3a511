// The shell's application state: the device identifier read at start-up,
// the settings, the password and the running host task behind the main lock,
// and the tray's check item behind a second lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "settings.hpp"
#include "veltor_agent/host/runtime.hpp"

namespace veltor_desktop {

// Starts a host task; the shipped program's is HostRuntime::start.
using HostSpawner = std::function<std::unique_ptr<veltor_agent::HostTask>(veltor_agent::HostSettings)>;

// The tray's "Allow remote access" item as the state sees it.
class CheckItem {
public:
    virtual ~CheckItem() = default;
    virtual void set_checked(bool checked) = 0;
};

// The signalling URL when none is saved.
inline constexpr const char* kDefaultServerUrl = "ws://127.0.0.1:8080/ws";

struct Inner {
    std::string password;
    Settings settings;
    std::unique_ptr<veltor_agent::HostTask> task;
    HostSpawner spawn;

    // The saved URL (even empty), else "VELTORA_SERVER" (even empty), else
    // the built-in default.
    std::string server_url() const;

    // Cancels the running task, clears the host's registered and in-session
    // flags and its agent in session, and starts a new task unless sharing is
    // off. Called with the main lock held; waits for nothing.
    void start(const std::string& device_id);
};

struct AppState {
    AppState(std::string device_id, Inner first) : id(std::move(device_id)), inner(std::move(first)) {}

    // The identifier the host task should register: the one last published
    // (a renewed identifier survives restarts), else the start-up one.
    std::string id_in_use() const;

    const std::string id;
    // The main lock: held across whole operations (save, restart), never
    // together with toggle_mutex.
    std::mutex inner_mutex;
    Inner inner;
    std::mutex toggle_mutex;
    std::shared_ptr<CheckItem> toggle;
};

// Switches hosting: saves the setting, restarts or stops the host task (even
// when the value did not change, dropping any session) and then sets the
// tray's check item.
void apply_sharing(AppState& state, bool on);

}  // namespace veltor_desktop
