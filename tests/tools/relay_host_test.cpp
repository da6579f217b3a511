// The relay in front of a real veltora-host: what the host makes of the
// origins that the relay gives its clients.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "tools/relay_client.hpp"

namespace {

using namespace relay_test;
namespace fs = std::filesystem;

constexpr const char* kHostDevice = "246813579";
constexpr const char* kPassword = "right pass-1";
constexpr const char* kNormalizedPassword = "RIGHTPASS1";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// veltora-host in a state directory of its own, registered with a relay,
// its output kept in a file. Nothing it does reaches beyond loopback.
class HostProcess {
public:
    HostProcess(const fs::path& dir, const tcp::endpoint& relay) : dir_(dir) {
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
        char* argv[] = {program.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = output_file().string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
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

    std::string output() const { return read_text(output_file()); }

    // (kind, origin, detail) of every activity record so far.
    std::vector<std::tuple<std::string, std::string, std::string>> activity() const {
        std::vector<std::tuple<std::string, std::string, std::string>> records;
        std::istringstream lines(read_text(state_dir() / "activity.log"));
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
    fs::path state_dir() const { return dir_ / "state"; }
    fs::path output_file() const { return dir_ / "host.log"; }

    fs::path dir_;
    pid_t pid_ = 0;
    int status_ = -1;
};

// A viewer opens a new connection for every try. The host must see all of
// them as one source, or its lock-out would never start.
TEST(RelayWithHost, WrongProofsFromOneAddressLockItOutWhateverTheConnections) {
    veltor_test::TempDir dir;
    const auto relay = start_relay({"127.0.0.1:0", "[]", std::nullopt});
    HostProcess host(dir.path(), relay->endpoint());
    host.wait_for("registered; waiting for a viewer");

    asio::io_context io;
    // One try on a connection of its own; the host's error, after which it
    // challenges again in every case here.
    const auto attempt = [&](const std::string& source, bool right_password) {
        WsClient viewer(io, relay->endpoint(), {source});
        viewer.send(Connect{kHostDevice, ""});
        const std::string nonce = viewer.expect<AuthRequired>().nonce;
        const std::string proof =
            right_password ? crypto::hex_encode(crypto::hmac_sha256(kNormalizedPassword, nonce)) : std::string(64, '0');
        viewer.send(Auth{proof, "", false});
        const std::string message = viewer.expect<Error>().message;
        viewer.expect<AuthRequired>();
        return message;
    };

    for (int i = 1; i <= 4; ++i) EXPECT_EQ(attempt("127.0.0.1", false), "invalid password") << "try " << i;
    EXPECT_EQ(attempt("127.0.0.1", false), "too many attempts, try again in 30s");
    // While the lock runs, the right password from that address is refused too.
    EXPECT_EQ(attempt("127.0.0.1", true).rfind("too many attempts, try again in ", 0), 0u);
    // Another address is another source.
    EXPECT_EQ(attempt("127.0.0.2", false), "invalid password");

    host.wait_for("too many failed access attempts from source 127.0.0.1: locked for 30s");
    const auto records = host.activity();
    // The lock is recorded once; the try refused while it runs is answered only.
    ASSERT_EQ(records.size(), 6u) << host.output();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i], std::make_tuple(std::string("wrong_password"), std::string("127.0.0.1"), std::string()));
    }
    EXPECT_EQ(records[4], std::make_tuple(std::string("locked_out"), std::string("127.0.0.1"), std::string("30s")));
    EXPECT_EQ(records[5], std::make_tuple(std::string("wrong_password"), std::string("127.0.0.2"), std::string()));

    const int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << host.output();
}

}  // namespace
