// The host task that keeps the device reachable: its signalling connection,
// registration, reconnects, event loop and admission of peers.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "veltor/channel.hpp"
#include "veltor_agent/access/approval.hpp"
#include "veltor_agent/host/host_status.hpp"
#include "veltor_agent/host/signaling_client.hpp"
#include "veltor_agent/session/pipeline.hpp"
#include "veltor_agent/session/session.hpp"

namespace veltor_agent::host {

// ---------------------------------------------------------------------------
// The host task: signalling connection, registration, admission
// ---------------------------------------------------------------------------

// Periods and time limits of the host task. The defaults are the product's;
// tests shorten them.
struct Timing {
    // TCP connect, TLS and the WebSocket opening handshake together, so that a
    // stalled server cannot hold the task for ever.
    std::chrono::milliseconds handshake_limit{10'000};
    // From sending Register to receiving Registered.
    std::chrono::milliseconds registration_limit{10'000};
    std::chrono::milliseconds ping_period{20'000};
    std::chrono::milliseconds credential_period{3'000};
    // Reconnect delays: the first, doubled after each failure up to the last.
    std::chrono::milliseconds backoff_first{500};
    std::chrono::milliseconds backoff_max{15'000};
    // The wait after the server reported a pinned identifier as taken.
    std::chrono::milliseconds pinned_wait{30'000};
    std::chrono::milliseconds approval_limit{approval::kLimit};
    // How long a source denied by the person is refused without asking.
    std::chrono::milliseconds denial_memory{60'000};
};

struct TaskOptions {
    Timing timing;
    // Starts the session of an admitted peer (the host runtime's starter, or
    // a test double); required.
    session::Starter start_session;
    // Opens each signalling connection: the WebSocket client, or a fake.
    Connector connect = connect_websocket;
};

// Withdrawn: the requester left before anybody answered.
enum class Approval { Approved, Denied, TimedOut, Withdrawn };

// Asks the installed approver about a requester and waits at most `limit`
// (45 s by default), or until `requester_gone` is set; a prompt not answered
// by then is withdrawn. Without an approver, "VELTORA_APPROVAL" set to
// "allow" approves and anything else denies. Must be awaited on a strand
// (the host task's).
boost::asio::awaitable<Approval> ask_approval(std::string label);
boost::asio::awaitable<Approval> ask_approval(std::string label, std::chrono::milliseconds limit,
                                              veltor::OneShotReceiver<bool> requester_gone);

// Keeps the device reachable: connects, registers, admits peers and
// reconnects after every loss. Never returns; the host runtime (runtime.hpp)
// spawns it and aborts it by terminal cancellation, which drops the
// connection and the current session at whatever wait the task is in.
boost::asio::awaitable<void> run_forever(std::string server_url, std::string device_id, std::string password,
                                         pipeline::PipelineConfig cfg, TaskOptions options);

}  // namespace veltor_agent::host
