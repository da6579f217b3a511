// veltora-host as a child process in a state directory of its own, for the
// tests that need the real program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace relay_test {

using namespace std::chrono_literals;

constexpr const char* kHostDevice = "246813579";
constexpr const char* kPassword = "right pass-1";
constexpr const char* kNormalizedPassword = "RIGHTPASS1";

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// veltora-host in a state directory of its own, registered with a relay,
// its output kept in a file. Nothing it does reaches beyond loopback.
class HostProcess {
public:
    // `name` names its output file, so that two hosts may share a directory.
    HostProcess(const std::filesystem::path& dir, const boost::asio::ip::tcp::endpoint& relay,
                std::vector<std::string> args = {}, std::string name = "host")
        : dir_(dir), name_(std::move(name)) {
        const std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + dir.string(),
            "VELTORA_STATE_DIR=" + state_dir().string(),
            std::string("VELTORA_DEVICE_ID=") + kHostDevice,
            std::string("VELTORA_PASSWORD=") + kPassword,
            "VELTORA_SERVER=ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws",
            "VELTORA_STUN=stun:127.0.0.1:9",
        };
        std::vector<char*> envp;
        for (const auto& item : env) envp.push_back(const_cast<char*>(item.c_str()));
        envp.push_back(nullptr);
        std::string program = VELTORA_HOST_BIN;
        std::vector<char*> argv{program.data()};
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = output_file().string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error("could not start " + program + ": " + std::strerror(error));
    }

    ~HostProcess() { stop(); }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Waits up to 15 s for a line holding `text` in the host's output.
    void wait_for(const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("veltora-host did not log \"" + text + "\"; it said:\n" + output());
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::string output() const { return file_text(output_file()); }

    // (kind, origin, detail) of every activity record so far.
    std::vector<std::tuple<std::string, std::string, std::string>> activity() const {
        std::vector<std::tuple<std::string, std::string, std::string>> records;
        std::istringstream lines(file_text(state_dir() / "activity.log"));
        for (std::string line; std::getline(lines, line);) {
            const auto record = nlohmann::json::parse(line);
            records.emplace_back(record.at("kind"), record.at("origin"), record.at("detail"));
        }
        return records;
    }

    // Stops the host as an operator would; its exit status, as waitpid gives it.
    int stop() {
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        return wait_exit();
    }

    // Waits up to 10 s for the host to end by itself (then kills it); its
    // exit status, as waitpid gives it.
    int wait_exit() {
        if (pid_ <= 0) return status_;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (::waitpid(pid_, &status_, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = 0;
        return status_;
    }

private:
    std::filesystem::path state_dir() const { return dir_ / "state"; }
    std::filesystem::path output_file() const { return dir_ / (name_ + ".log"); }

    std::filesystem::path dir_;
    std::string name_;
    pid_t pid_ = 0;
    int status_ = -1;
};

}  // namespace relay_test
