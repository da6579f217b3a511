// The "input" data channel: the viewer's pointer, button, scroll, key and
// text events, handed to the session's input thread.
#pragma once

#include <memory>

#include "veltor_agent/session/input.hpp"
#include "veltor_agent/session/session.hpp"

namespace veltor_agent::session {

// Every session gets "input". Its messages reach the input thread only when
// the peer holds the input scope; an agent's first accepted message is
// recorded in the activity log. The channel's opening asks for a key frame.
// Each session's input thread injects with what `make_injector` makes, this
// system's injector when it is empty, and ends when the peer connection lets
// go of the channel's handlers.
std::shared_ptr<const ChannelHandler> input_channel(input::InjectorFactory make_injector = {});

}  // namespace veltor_agent::session
