// What every control operation receives: the channel's shared context and
// the request, and the helpers that the operations share.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ctl/frames.hpp"
#include "ctl/reply.hpp"
#include "ctl/request.hpp"
#include "veltor_agent/access/agents.hpp"
#include "veltor_agent/ctl.hpp"
#include "veltor_agent/session/pipeline.hpp"
#include "veltor_agent/session/session.hpp"

namespace veltor_agent::ctl {

// One control channel's context, shared read-only by its message handler and
// every request task; it lives until the last of them lets go.
struct Ctx {
    agents::Role role;
    std::shared_ptr<platform::webrtc::DataChannel> channel;
    session::OutgoingSender outgoing;
    std::uint64_t session_no = 0;
    pipeline::PipelineConfig config;
    // `ctl_stop`: ready once set or once every sender is gone.
    veltor::OneShotReceiver<bool> cancel;
    session::Runtime runtime;
};

using CtxRef = std::shared_ptr<const Ctx>;
using RequestRef = std::shared_ptr<const Request>;

// An operation: the success object (without "ok" and "id") or a failure. The
// references are shared so that work handed to the blocking pool can hold
// them for as long as it runs.
using Operation = boost::asio::awaitable<Reply> (*)(CtxRef ctx, RequestRef request);

// Passes when the role holds the scope ("view", "input", "files" or "exec");
// otherwise "scope", "this credential does not have the '{}' scope".
std::optional<veltor::Error> need(const Ctx& ctx, std::string_view scope);

// Records an "agent" activity entry for the role's name, the text as
// `activity::shown` makes it. Blocks on the file system.
void audit(const Ctx& ctx, std::string_view text);

// Records a refusal the agent can repeat at will: counted with the others of
// the same `reason` instead of recorded one by one (`activity::Refusals`).
void audit_refusal(const Ctx& ctx, std::string_view text, std::string_view reason);

// Records a write of `path` at `offset`, counted with the role's other
// writes of that path (`activity::record_write`).
void audit_write(const Ctx& ctx, std::string_view path, std::uint64_t offset);

// "io", "background task failed": a job of the blocking pool that ended
// abnormally.
veltor::Error background_failure();

// Runs `fn` (returning a Reply or another veltor::Result) on the blocking pool; a
// job that throws answers "io", "background task failed".
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(const Ctx& ctx, F fn) {
    auto running = run_blocking(*ctx.runtime.blocking, std::move(fn));
    auto done = co_await std::move(running);
    if (!done) co_return background_failure();
    co_return std::move(*done);
}

}  // namespace veltor_agent::ctl
