// The control channel's frames, both ways: a flag byte (1: more frames of this
// request or reply follow), the request id as a big-endian u32, then the
// next bytes of the JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/data_channel.hpp"

namespace veltor_agent::ctl {

inline constexpr std::size_t kFrameHeader = 5;
// The largest request, counted in chunk bytes.
inline constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
// Incomplete requests one channel holds at most: with kMaxRequestBytes each,
// an agent can tie up at most 256 MiB in unfinished requests.
inline constexpr std::size_t kMaxPending = 64;
// Reply payload per frame.
inline constexpr std::size_t kReplyChunk = 16384;

// The request id of a frame of at least kFrameHeader bytes.
std::uint32_t frame_id(std::span<const std::uint8_t> frame);

// Collects the chunks of each request id until its last frame. Safe to call
// from any thread; calls of one channel come in arrival order.
class Reassembler {
public:
    struct Complete {
        std::uint32_t id = 0;
        std::string bytes;
    };
    struct TooLarge {
        std::uint32_t id = 0;
    };
    // Nothing to do yet: a message that is no frame, a frame for a request
    // that goes on, or a new request while kMaxPending are incomplete.
    struct Nothing {};
    using Progress = std::variant<Nothing, Complete, TooLarge>;

    Progress add(std::span<const std::uint8_t> message);
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::string> pending_;
};

// Sends `body` as the reply to `id` in frames of at most kReplyChunk bytes of
// payload, each a binary message on `channel`, one after another; stops at
// the first frame the channel refuses. An empty body goes as one 5-byte frame.
void send_reply(platform::webrtc::DataChannel& channel, std::uint32_t id, std::string_view body);

}  // namespace veltor_agent::ctl
