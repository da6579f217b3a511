// The agent control channel "ctl": framed JSON requests from an admitted AI
// agent (commands, background jobs, files, host description, screenshots,
// clipboard), each answered by its own task, with scope checks and audit.
#pragma once

#include <memory>

#include "veltor/channel.hpp"
#include "veltor_agent/session/session.hpp"

namespace veltor_agent::ctl {

// Serves "ctl" for one agent session: registers the channel's message and
// close handlers. Request tasks run on the context's runtime, beside one
// another, never on the session's strand. `cancel` is the channel's
// `ctl_stop`: the session sets it when it is released and the channel's
// closing sets it too; a running "exec" is cancelled by it, and so it is
// once every setter is gone.
void attach(session::ChannelContext context, veltor::OneShotSender<bool> cancel);

// The "ctl" channel of agent sessions, for the session's list of channels.
std::shared_ptr<const session::ChannelHandler> channel_handler();

}  // namespace veltor_agent::ctl
