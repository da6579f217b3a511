// The "input" data channel: the viewer's pointer, button, scroll, key and
// text events, handed to the session's input thread.
#pragma once

#include <memory>

#include "veltor_agent/session.hpp"

namespace veltor_agent::session {

// Every session gets "input". Its messages reach the input thread only when
// the peer holds the input scope; an agent's first accepted message is
// recorded in the activity log. The channel's opening asks for a key frame.
std::shared_ptr<const ChannelHandler> input_channel();

}  // namespace veltor_agent::session
