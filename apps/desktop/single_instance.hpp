// One running copy per state directory: a later start hands its arguments
// and working directory to the running copy over a local socket and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace veltor_desktop {

// The socket of the copy that keeps `state_dir`: in XDG_RUNTIME_DIR when it
// is set, else the temporary folder, named after the user and the folder.
std::filesystem::path instance_socket_path(const std::filesystem::path& state_dir);

class SingleInstance {
public:
    enum class Role {
        // This is the running copy; it now listens for later starts.
        Primary,
        // A running copy has taken the arguments; this start should end.
        HandedOver,
        // The hand-over failed for another reason than no running copy:
        // this start goes on as an ordinary one, without listening.
        Alone,
    };

    using OnSecondLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // Finds the running copy or becomes it. `on_second_launch` runs on the
    // listener thread ("veltor-instance") for each later start.
    SingleInstance(std::filesystem::path socket_path, const std::vector<std::string>& args,
                   OnSecondLaunch on_second_launch);
    // Stops listening and joins the listener thread.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const { return role_; }

private:
    void listen_loop();

    std::filesystem::path path_;
    OnSecondLaunch on_second_launch_;
    Role role_ = Role::Alone;
    int listen_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    std::thread listener_;
};

}  // namespace veltor_desktop
