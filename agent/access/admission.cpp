#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "host/host_task.hpp"
#include "veltor/channel.hpp"
#include "veltor/env.hpp"
#include "veltor/first_of.hpp"
#include "veltor_agent/access/activity.hpp"
#include "veltor_agent/access/agents.hpp"
#include "veltor_agent/access/approval.hpp"

namespace veltor_agent::host {

namespace asio = boost::asio;
namespace proto = veltor_proto;
using asio::awaitable;
using veltor::Status;

namespace detail {

namespace {

constexpr std::string_view kBusy = "device is busy: a person is using it right now";

std::string connection_label(const agents::Role& role, const std::string& origin) {
    if (!role.cred) return origin;
    return approval::agent_label(role.name, origin);
}

std::string session_description(const agents::Role& role) {
    if (!role.cred) return {};
    std::string scopes;
    for (const std::string& name : role.scopes.names()) {
        if (!scopes.empty()) scopes += ',';
        scopes += name;
    }
    return "AI agent " + role.name + "; scopes: " + scopes;
}

}  // namespace

awaitable<Status> challenge(Task& task, SignalingClient& peer, const std::string& origin) {
    // The origin is whatever the signalling server passes on. Cut as the
    // activity records cut it, it is the source's name everywhere from here
    // on: the lock-out table, the memory of denials and the approval prompt
    // keep a bounded text, and every record names the source the same way.
    const std::string nonce = task.state.auth.challenge(activity::cut(origin));
    const proto::Signal required = proto::AuthRequired{nonce};
    co_return co_await send(peer, required);
}

namespace {

awaitable<Status> refuse_and_rechallenge(Task& task, SignalingClient& peer, const std::string& origin,
                                         std::string_view message) {
    const Status refused = co_await send_error(peer, message);
    if (!refused) co_return refused;
    co_return co_await challenge(task, peer, origin);
}

// Applies the approval policy; true when the peer may go on. A refusal has
// been answered and recorded when this yields false.
awaitable<veltor::Result<bool>> approve(Task& task, SignalingClient& peer, const agents::Role& role,
                                        const std::string& origin) {
    if (!REQUIRE_APPROVAL.load(std::memory_order_acquire) || role.unattended) co_return true;
    State& state = task.state;
    const Clock::time_point now = Clock::now();
    std::erase_if(state.recently_denied,
                  [&](const auto& entry) { return now - entry.second >= task.timing().denial_memory; });
    if (state.recently_denied.contains(origin)) {
        activity::record("denied", origin, "ignored: denied a moment ago");
        const Status refused = co_await send_error(peer, proto::kNotApproved);
        if (!refused) co_return refused.error();
        co_return false;
    }

    const proto::Signal waiting = proto::AwaitingApproval{};
    const Status announced = co_await send(peer, waiting);
    if (!announced) co_return announced.error();

    auto [gone, requester_gone] = veltor::one_shot<bool>();
    *task.requester_gone = std::move(gone);
    auto asking = ask_approval(connection_label(role, origin), task.timing().approval_limit, std::move(requester_gone));
    const Approval outcome = co_await std::move(asking);
    task.requester_gone->reset();
    switch (outcome) {
    case Approval::Approved:
        activity::record("approved", origin, "");
        co_return true;
    case Approval::Denied:
        state.recently_denied.insert_or_assign(origin, Clock::now());
        activity::record("denied", origin, "declined on the device");
        break;
    case Approval::TimedOut:
        activity::record("approval_timeout", origin, "nobody answered");
        break;
    case Approval::Withdrawn:
        // The person at the device did not say no: the source is not
        // remembered as denied. The refusal below still ends the try for
        // the server, which then lets the next client in.
        activity::record("denied", origin, "the requester left before an answer");
        break;
    }
    const Status refused = co_await send_error(peer, proto::kNotApproved);
    if (!refused) co_return refused.error();
    co_return false;
}

// Closes the current session, if any, and starts the admitted peer's.
awaitable<Status> hand_off(Task& task, SignalingClient& peer, const agents::Role& role, const std::string& origin) {
    State& state = task.state;
    if (state.session) {
        // Told first, so that its viewer shows why instead of retrying into
        // a fight over the device.
        const Status told = co_await send_error(peer, proto::kReplacedText);
        if (!told) co_return told;
        co_await close_current(state);
    }
    const std::uint64_t session_no = ++state.counter;
    const std::optional<std::string> agent_name = role.cred ? std::optional(role.name) : std::nullopt;
    const std::string description = session_description(role);

    auto starting = task.options.start_session(role, task.sender(), session_no, task.cfg);
    session::Session::StartResult started = co_await std::move(starting);
    co_await stop_if_aborted();
    if (!started) {
        const veltor::Error& error = started.error();
        logger()->error("could not start session: {}", error.full());
        publish_no_session();
        co_return co_await send_error(peer, error.message());
    }
    state.session = std::move(started).value();
    IN_SESSION.store(true, std::memory_order_release);
    set_agent_session(agent_name);
    activity::record("connected", origin, description);
    co_return Status{};
}

}  // namespace

awaitable<Status> on_auth(Task& task, SignalingClient& peer, const proto::Auth& message) {
    State& state = task.state;
    const std::string origin = state.auth.pending_origin();
    const auth::Verdict verdict = state.auth.verify_cred(message.proof, message.cred, message.headless);
    if (verdict.kind == auth::Verdict::Kind::LockedOut) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(verdict.left).count();
        // Recorded once per lock: a flood of attempts must not push real
        // history out of the log.
        if (!verdict.already_reported) activity::record("locked_out", origin, std::to_string(seconds) + "s");
        const std::string refusal = proto::too_many_attempts(std::max<long long>(seconds, 1));
        co_return co_await refuse_and_rechallenge(task, peer, origin, refusal);
    }
    if (verdict.kind == auth::Verdict::Kind::Wrong) {
        activity::record("wrong_password", origin, "");
        co_return co_await refuse_and_rechallenge(task, peer, origin, proto::kInvalidPassword);
    }

    const agents::Role role = state.auth.role();
    if (role.cred && state.session && !state.session->role().cred) {
        // The proof must not verify an answer meant for the person's session.
        state.auth.discard_verified();
        activity::record("agent", role.name, "refused: a person is using this device");
        co_return co_await send_error(peer, kBusy);
    }
    const veltor::Result<bool> approved = co_await approve(task, peer, role, origin);
    if (!approved) co_return approved.error();
    if (!*approved) {
        state.auth.discard_verified();
        co_return Status{};
    }
    co_return co_await hand_off(task, peer, role, origin);
}

}  // namespace detail

awaitable<Approval> ask_approval(std::string label) {
    // Held, so that the requester never counts as gone.
    auto [held, never] = veltor::one_shot<bool>();
    auto asking = ask_approval(std::move(label), Timing{}.approval_limit, std::move(never));
    co_return co_await std::move(asking);
}

awaitable<Approval> ask_approval(std::string label, std::chrono::milliseconds limit,
                                 veltor::OneShotReceiver<bool> requester_gone) {
    const Approver approver = host::approver();
    if (!approver) {
        co_return veltor::env::text("VELTORA_APPROVAL") == "allow" ? Approval::Approved : Approval::Denied;
    }
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The answer may come on any thread, also after the wait has ended; then
    // it is dropped. A copy of the sending end stays here, so that an
    // approver that lets go of its callback unanswered still leaves the
    // request to time out rather than ending the wait.
    auto [answer, answered] = veltor::one_shot<bool>();
    const veltor::OneShotSender<bool> held_open = answer;
    // Destroyed on every way out, which withdraws a prompt still showing.
    const std::unique_ptr<PendingApproval> prompt =
        (*approver)(label, [answer = std::move(answer)](bool allowed) { (void)answer.set(allowed); });

    asio::steady_timer deadline(executor, limit);
    auto waiting = veltor::first_of(answered.async_wait(asio::deferred), deadline.async_wait(asio::deferred),
                                    requester_gone.async_wait(asio::deferred));
    co_await std::move(waiting);
    co_await detail::stop_if_aborted();
    if (const std::optional<bool> allowed = answered.value()) {
        co_return *allowed ? Approval::Approved : Approval::Denied;
    }
    if (requester_gone.is_set()) co_return Approval::Withdrawn;
    co_return Approval::TimedOut;
}

}  // namespace veltor_agent::host
