#include "platform/open_folder.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "veltor_agent/platform/process.hpp"
#include "veltor_agent/platform/thread_name.hpp"

extern char** environ;

namespace veltor_desktop::platform {
namespace {

namespace process = veltor_agent::platform::process;

std::vector<std::string> own_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
    return env;
}

}  // namespace

std::error_code open_in_file_manager(const std::filesystem::path& folder) {
    process::Command command;
    command.program = "xdg-open";
    command.search_path = true;
    // An absolute path, so that no folder name can read as an option.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    if (ec) return ec;
    command.args = {absolute.string()};
    command.env = own_environment();
    process::Child child;
    if (const std::error_code spawned = process::spawn(command, child)) return spawned;
    // The opener hands the folder to the file manager and exits; a detached
    // thread reaps it so that no zombie stays behind, and nothing waits on it.
    std::thread([pidfd = std::move(child.pidfd)] {
        veltor_agent::platform::name_this_thread("vx-open-reaper");
        std::optional<process::ExitStatus> status;
        (void)process::reap(pidfd.get(), true, status);
    }).detach();
    return {};
}

}  // namespace veltor_desktop::platform
