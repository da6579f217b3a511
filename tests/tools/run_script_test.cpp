// scripts/run in front of a port that something else holds: it must not take
// a stranger for its relay, and says so before it builds anything.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A web server that is not the relay: every request gets a 404.
class StrangerOnAPort {
public:
    StrangerOnAPort() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~StrangerOnAPort() {
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto peer = std::make_shared<tcp::socket>(std::move(socket));
            asio::async_write(*peer, asio::buffer(kReply), [peer](boost::system::error_code, std::size_t) {});
            accept();
        });
    }

    static constexpr std::string_view kReply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

struct ScriptRun {
    int status = -1;
    std::string output;
};

ScriptRun run_script(const std::string& args) {
    const std::string command = "timeout 60 " VELTORA_SOURCE_DIR "/scripts/run " + args + " 2>&1";
    ScriptRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 512> chunk{};
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) run.output.append(chunk.data(), n);
    run.status = ::pclose(pipe);
    return run;
}

TEST(RunScript, RefusesAPortThatSomethingElseHoldsBeforeBuilding) {
    const StrangerOnAPort stranger;
    const std::string port = std::to_string(stranger.port());
    for (const std::string& args : {"--port " + port, "--port=" + port + " --test-pattern"}) {
        const ScriptRun run = run_script(args);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << args << ": " << run.output;
        EXPECT_EQ(run.output, "Something other than veltora-relay listens on 127.0.0.1:" + port +
                                  ".\nStop it, or run the relay on another port: scripts/run --port 8090\n")
            << args;
    }
}

TEST(RunScript, RefusesAPortThatIsNoPort) {
    for (const char* args : {"--port", "--port abc", "--port 0", "--port 65536", "--port=-1"}) {
        const ScriptRun run = run_script(args);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2) << args << ": " << run.output;
        EXPECT_NE(run.output.find("usage: scripts/run [--port PORT]"), std::string::npos) << args << ": " << run.output;
    }
}

}  // namespace
