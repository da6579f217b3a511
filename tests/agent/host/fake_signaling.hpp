// A signalling server in memory for the host task: the task connects through
// TaskOptions::connect and a test plays the server by handing it frames and
// reading what it sent, with no socket in between. Everything runs on one
// io_context driven by one thread (the test's).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "veltor_agent/host/signaling_client.hpp"

namespace veltor_test {

class FakeSignaling {
public:
    // One connection as both ends see it.
    struct Line {
        explicit Line(const boost::asio::any_io_executor& executor) : wake(executor) {}

        // Server side.
        void push(std::string text, bool is_text = true) {
            inbox.push_back({{}, is_text, std::move(text)});
            wake.cancel();
        }
        // The server closes the connection (end of stream for the host).
        void close() {
            inbox.push_back({boost::asio::error::eof, false, {}});
            wake.cancel();
        }

        std::deque<veltor_agent::host::Received> inbox;  // not yet read by the host
        std::vector<std::string> sent;                    // what the host wrote, in order
        std::size_t delivered = 0;                        // messages the host has read
        int pings = 0;
        bool dropped = false;                             // the host let go of the connection
        boost::asio::steady_timer wake;                   // the host's read waits here
    };

    explicit FakeSignaling(boost::asio::any_io_executor executor)
        : state_(std::make_shared<State>(std::move(executor))) {}

    // For TaskOptions::connect: every call opens a new line.
    veltor_agent::host::Connector connector() const {
        return [state = state_](std::string, std::chrono::milliseconds) { return open(state); };
    }

    // The lines opened so far, the latest last.
    const std::vector<std::shared_ptr<Line>>& lines() const { return state_->lines; }

private:
    struct State {
        explicit State(boost::asio::any_io_executor e) : executor(std::move(e)) {}
        boost::asio::any_io_executor executor;
        std::vector<std::shared_ptr<Line>> lines;
    };

    class Client final : public veltor_agent::host::SignalingClient {
    public:
        explicit Client(std::shared_ptr<Line> line) : line_(std::move(line)) {}
        ~Client() override { drop(); }

        boost::asio::awaitable<boost::system::error_code> write_text(const std::string& text) override {
            if (line_->dropped) co_return boost::asio::error::operation_aborted;
            line_->sent.push_back(text);
            co_return boost::system::error_code{};
        }
        boost::asio::awaitable<boost::system::error_code> ping() override {
            ++line_->pings;
            co_return boost::system::error_code{};
        }
        boost::asio::awaitable<veltor_agent::host::Received> read() override {
            const std::shared_ptr<Line> line = line_;
            for (;;) {
                if (line->dropped) {
                    co_return veltor_agent::host::Received{boost::asio::error::operation_aborted, false, {}};
                }
                if (!line->inbox.empty()) {
                    veltor_agent::host::Received next = std::move(line->inbox.front());
                    line->inbox.pop_front();
                    ++line->delivered;
                    co_return next;
                }
                line->wake.expires_at(std::chrono::steady_clock::time_point::max());
                co_await line->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            }
        }
        void drop() override {
            line_->dropped = true;
            line_->wake.cancel();
        }

    private:
        std::shared_ptr<Line> line_;
    };

    static boost::asio::awaitable<veltor_agent::host::SignalingResult> open(std::shared_ptr<State> state) {
        auto line = std::make_shared<Line>(state->executor);
        state->lines.push_back(line);
        co_return std::unique_ptr<veltor_agent::host::SignalingClient>(std::make_unique<Client>(line));
    }

    std::shared_ptr<State> state_;
};

}  // namespace veltor_test
