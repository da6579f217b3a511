#include "veltor_agent/session/channels.hpp"

#include "veltor_agent/ctl.hpp"
#include "veltor_agent/session/input_channel.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_agent::session {

ChannelHandlers standard_channels() {
    return {
        input_channel(),
        sync::sync_channel(),
        ctl::channel_handler(),
    };
}

}  // namespace veltor_agent::session
