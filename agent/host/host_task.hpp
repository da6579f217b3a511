// What the host task's parts share: the task's state, kept across
// connections, and the few steps that both the event loop and admission take.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "task_abort.hpp"
#include "veltor/channel.hpp"
#include "veltor/error.hpp"
#include "veltor_agent/access/auth.hpp"
#include "veltor_agent/host/host.hpp"
#include "veltor_agent/host/signaling_client.hpp"
#include "veltor_agent/session/session.hpp"
#include "veltor_proto/signal.hpp"

namespace veltor_agent::host::detail {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger();

// Kept across connections, so that a session outlives a lost signalling link.
struct State {
    explicit State(std::string password) : auth(std::move(password)) {}
    auth::Auth auth;
    std::unique_ptr<session::Session> session;
    std::uint64_t counter = 0;
    std::map<std::string, Clock::time_point, std::less<>> recently_denied;
};

struct Task {
    Task(std::string server_url, std::string id, pipeline::PipelineConfig config, TaskOptions task_options,
         std::string password, boost::asio::any_io_executor strand_executor)
        : url(std::move(server_url)), device_id(std::move(id)), cfg(config), options(std::move(task_options)),
          strand(std::move(strand_executor)), queue(session::outgoing_queue()), state(std::move(password)),
          backoff(options.timing.backoff_first) {}

    const Timing& timing() const { return options.timing; }
    session::OutgoingSender& sender() { return queue.first; }
    session::OutgoingReceiver& receiver() { return queue.second; }

    std::string url;
    std::string device_id;
    pipeline::PipelineConfig cfg;
    TaskOptions options;
    boost::asio::any_io_executor strand;
    std::pair<session::OutgoingSender, session::OutgoingReceiver> queue;
    State state;
    std::chrono::milliseconds backoff;
    // Armed while admission waits for the person at the device; the
    // connection's reader sets it when the server says the requester left.
    // Shared with each connection, which may outlive the wait.
    std::shared_ptr<std::optional<veltor::OneShotSender<bool>>> requester_gone =
        std::make_shared<std::optional<veltor::OneShotSender<bool>>>();
};

// Sends one message; an error when the connection failed, which ends it.
boost::asio::awaitable<veltor::Status> send(SignalingClient& peer, const veltor_proto::Signal& signal);
boost::asio::awaitable<veltor::Status> send_error(SignalingClient& peer, std::string_view message);

// No session is current any more: the flag and the agent name say so.
void publish_no_session();

// Takes the current session out of the state and closes it.
boost::asio::awaitable<void> close_current(State& state);

// Admission: a Connect's challenge, and the judgement of an Auth message
// through to a started session or a refusal.
boost::asio::awaitable<veltor::Status> challenge(Task& task, SignalingClient& peer, const std::string& origin);
boost::asio::awaitable<veltor::Status> on_auth(Task& task, SignalingClient& peer, const veltor_proto::Auth& message);

}  // namespace veltor_agent::host::detail
