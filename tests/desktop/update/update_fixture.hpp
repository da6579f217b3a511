// A local update server for the updater's tests: a test certificate
// authority trusted only by this process (through SSL_CERT_FILE, which
// OpenSSL's default verify paths honour), an HTTPS server on 127.0.0.1 whose
// answers the test sets route by route, minisign keys and signatures and
// tar archives, all made by a Python script independent of the code under
// test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "silent_server.hpp"
#include "test_support.hpp"
#include "update/update.hpp"

extern char** environ;

namespace veltor_update_test {

namespace fs = std::filesystem;
namespace update = veltor_desktop::update;
using nlohmann::json;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Runs the fixture script with `args`; returns its standard output without
// the final line feed.
inline std::string fixture(const std::vector<std::string>& args) {
    std::string command = "/usr/bin/python3 '" VELTORA_UPDATE_FIXTURE "'";
    for (const auto& arg : args) command += " '" + arg + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> chunk{};
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    if (status != 0) ADD_FAILURE() << "fixture script failed: " << command;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

using veltor_test::SilentServer;

// Starts the fixture script's `command` on `dir`, a server that prints its
// port on its first line; returns its process and that port.
inline std::pair<pid_t, unsigned short> start_fixture_server(const char* command, const fs::path& dir) {
    int out[2];
    if (::pipe(out) != 0) return {0, 0};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string dir_arg = dir.string();
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(VELTORA_UPDATE_FIXTURE),
                               const_cast<char*>(command), const_cast<char*>(dir_arg.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (spawned == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    EXPECT_EQ(spawned, 0);
    EXPECT_FALSE(line.empty()) << "the fixture's " << command << " printed no port";
    return {pid, static_cast<unsigned short>(line.empty() ? 0 : std::stoi(line))};
}

inline void stop_fixture_server(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// The proxy settings of the environment, cleared unless a test sets them,
// so that a machine's own proxy never carries a request to the test server.
struct NoProxyEnv {
    veltor_test::ScopedEnv lower{"https_proxy", std::nullopt};
    veltor_test::ScopedEnv upper{"HTTPS_PROXY", std::nullopt};
    veltor_test::ScopedEnv no_lower{"no_proxy", std::nullopt};
    veltor_test::ScopedEnv no_upper{"NO_PROXY", std::nullopt};
};

// An HTTP proxy on 127.0.0.1 that tunnels CONNECT requests to loopback and
// logs each request line with its Proxy-Authorization.
class ConnectProxy {
public:
    ConnectProxy() { std::tie(pid_, port_) = start_fixture_server("proxy", dir_.path()); }
    ~ConnectProxy() { stop_fixture_server(pid_); }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    unsigned short port() const { return port_; }

    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_.path() / "proxy.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    veltor_test::TempDir dir_;
    pid_t pid_ = 0;
    unsigned short port_ = 0;
};

class UpdateServer {
public:
    UpdateServer() : trusted_("SSL_CERT_FILE", (dir().path() / "ca.pem").string()), endpoint_env_("VELTORA_UPDATE_ENDPOINT", std::nullopt) {
        fixture({"ca", dir().path().string()});
        fs::create_directory(dir().path() / "key");
        public_key_ = fixture({"keygen", (dir().path() / "key").string()});
        routes_ = json::object();
        save_routes();
        std::tie(pid_, port_) = start_fixture_server("serve", dir().path());
    }
    ~UpdateServer() { stop_fixture_server(pid_); }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    const veltor_test::TempDir& dir() const { return dir_; }
    unsigned short port() const { return port_; }
    std::string url(std::string_view path, std::string_view host = "localhost") const {
        return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
    }
    const std::string& public_key() const { return public_key_; }

    // A second key pair, for signatures the app must not trust.
    std::string other_key_dir() {
        const fs::path other = dir().path() / "other-key";
        if (!fs::exists(other)) {
            fs::create_directory(other);
            fixture({"keygen", other.string()});
        }
        return other.string();
    }

    // Answers `path` as `route` describes: {"status", "body" or "file", "mode"}.
    void route(const std::string& path, json route) {
        routes_[path] = std::move(route);
        save_routes();
    }

    void manifest(json manifest) { route("/updates/latest.json", {{"body", manifest.dump()}}); }

    // Stores `content` as a file the server can send; returns its name.
    std::string put(const std::string& name, std::string_view content) {
        write_file(dir().path() / name, content);
        return name;
    }

    std::string sign(const std::string& name, const std::string& comment, const std::string& key_dir = "") {
        return fixture({"sign", key_dir.empty() ? (dir().path() / "key").string() : key_dir,
                        (dir().path() / name).string(), comment});
    }

    // A gzip-compressed tar archive of the entries `spec` lists.
    std::string pack(const std::string& name, const json& spec) {
        const fs::path spec_file = dir().path() / (name + ".json");
        write_file(spec_file, spec.dump());
        fixture({"pack", spec_file.string(), (dir().path() / name).string()});
        return name;
    }

    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(dir().path() / "requests.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    update::Settings settings() const {
        update::Settings s;
        s.endpoints = {url("/updates/latest.json")};
        s.public_key = public_key_;
        s.current_version = *update::parse_version("0.1.1");
        // Short enough that the stalled-server cases end quickly; generous
        // for loopback.
        s.limits.connect = std::chrono::seconds(3);
        s.limits.read = std::chrono::seconds(3);
        s.limits.manifest = std::chrono::seconds(3);
        return s;
    }

private:
    void save_routes() { write_file(dir().path() / "routes.json", routes_.dump()); }

    veltor_test::TempDir dir_;
    NoProxyEnv no_proxy_;
    veltor_test::ScopedEnv trusted_;
    veltor_test::ScopedEnv endpoint_env_;
    std::string public_key_;
    json routes_;
    pid_t pid_ = 0;
    unsigned short port_ = 0;
};

// Runs one task of the updater to its end.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return std::move(*out);
}

}  // namespace veltor_update_test
