// The agent control channel "ctl": framed JSON requests from an admitted AI
// agent (commands, background jobs, files, host description, screenshots,
// clipboard), each answered by its own task, with scope checks and audit.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

#include "veltor/channel.hpp"
#include "veltor_agent/agents.hpp"
#include "veltor_agent/blocking.hpp"
#include "veltor_agent/pipeline.hpp"
#include "veltor_agent/session.hpp"

namespace veltor_agent::ctl {

// Where a channel's work runs: request tasks on the shared multi-threaded
// runtime, never on a session's strand; blocking file and process steps on
// the blocking pool.
struct Runtime {
    boost::asio::any_io_executor tasks;
    std::shared_ptr<BlockingPool> blocking;
};

// The runtime under a session's executor (which may be a strand of a
// strand), with the host runtime's blocking pool.
Runtime runtime_under(const boost::asio::any_io_executor& session_executor, std::shared_ptr<BlockingPool> blocking);

// Serves "ctl" for one agent session: registers the channel's message and
// close handlers. `cancel` is the channel's `ctl_stop`: the session sets it
// when it is released and the channel's closing sets it too; a running
// "exec" is cancelled by it.
void attach(std::shared_ptr<platform::webrtc::DataChannel> channel, agents::Role role, std::uint64_t session_no,
            pipeline::PipelineConfig cfg, session::OutgoingSender outgoing, veltor::OneShotSender<bool> cancel,
            Runtime runtime);

// The "ctl" channel of agent sessions, for the session's list of channels.
std::shared_ptr<const session::ChannelHandler> channel_handler();

}  // namespace veltor_agent::ctl
