// The data channels that every session of this host offers, in the order
// they are created: "input", "sync" and, for agents, "ctl". The host runtime
// starts sessions with this list; a channel of its own is added here.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "veltor_agent/session.hpp"

namespace veltor_agent::session {

ChannelHandlers standard_channels();

// A channel that the session offers with nothing attached: whatever the peer
// sends there is ignored.
std::shared_ptr<const ChannelHandler> unattended_channel(std::string label,
                                                         std::function<bool(const agents::Role&)> wanted);

}  // namespace veltor_agent::session
