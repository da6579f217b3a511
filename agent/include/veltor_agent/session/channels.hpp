// The data channels that every session of this host offers, in the order
// they are created: "input", "sync" and, for agents, "ctl". The host runtime
// starts sessions with this list; a channel of its own is added here.
#pragma once

#include "veltor_agent/session/session.hpp"

namespace veltor_agent::session {

ChannelHandlers standard_channels();

}  // namespace veltor_agent::session
