// The device's identity, the process-wide host status shared with the shell,
// and the host task that keeps the device reachable.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "veltor_agent/channels.hpp"
#include "veltor_agent/pipeline.hpp"
#include "veltor_agent/session.hpp"

namespace veltor_agent::host {

// A prompt that asks the person at the device. Destroying it withdraws the
// prompt; its answer may then still arrive and is ignored.
class PendingApproval {
public:
    virtual ~PendingApproval() = default;
};

// Called at most once, from any thread: true allows, false denies.
using ApprovalAnswer = std::function<void(bool allowed)>;

// The shell's approval callback. Given the requester's one-line label it
// starts a prompt and returns at once; it never blocks.
using ApproverFn = std::function<std::unique_ptr<PendingApproval>(std::string label, ApprovalAnswer answer)>;
using Approver = std::shared_ptr<const ApproverFn>;

// (state directory as text, that text + "/device_id").
std::pair<std::string, std::string> id_path();
std::string generate_device_id();
std::string device_id();
std::string reset_device_id();

std::string current_device_id();
void set_current_device_id(std::string id);
std::optional<std::string> agent_session();
void set_agent_session(std::optional<std::string> name);
void set_approver(Approver approver);
Approver approver();
void set_require_approval(bool required);

extern std::atomic<bool> IN_SESSION;
extern std::atomic<bool> REGISTERED;
extern std::atomic<bool> REQUIRE_APPROVAL;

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
    std::chrono::milliseconds approval_limit{45'000};
    // How long a source denied by the person is refused without asking.
    std::chrono::milliseconds denial_memory{60'000};
};

struct TaskOptions {
    Timing timing;
    session::Starter start_session = session::starter(session::standard_channels());
};

enum class Approval { Approved, Denied, TimedOut };

// Asks the installed approver about a requester and waits at most `limit`
// (45 s by default); a prompt not answered in time is withdrawn. Without an
// approver, "VELTORA_APPROVAL" set to "allow" approves and anything else
// denies. Must be awaited on a strand (the host task's).
boost::asio::awaitable<Approval> ask_approval(std::string label);
boost::asio::awaitable<Approval> ask_approval(std::string label, std::chrono::milliseconds limit);

// Keeps the device reachable: connects, registers, admits peers and
// reconnects after every loss. Never returns; the shell aborts it by
// terminal cancellation (for example co_spawn with a bound cancellation slot),
// which drops the connection and the current session at whatever wait the
// task is in.
boost::asio::awaitable<void> run_forever(std::string server_url, std::string device_id, std::string password,
                                         pipeline::PipelineConfig cfg);
boost::asio::awaitable<void> run_forever(std::string server_url, std::string device_id, std::string password,
                                         pipeline::PipelineConfig cfg, TaskOptions options);

}  // namespace veltor_agent::host
