#include "ctl/frames.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace veltor_agent::ctl {
namespace {

constexpr std::uint8_t kMore = 1;
constexpr std::uint8_t kLast = 0;

}  // namespace

std::uint32_t frame_id(std::span<const std::uint8_t> frame) {
    return (std::uint32_t{frame[1]} << 24) | (std::uint32_t{frame[2]} << 16) | (std::uint32_t{frame[3]} << 8) |
           std::uint32_t{frame[4]};
}

Reassembler::Progress Reassembler::add(std::span<const std::uint8_t> message) {
    if (message.size() < kFrameHeader) return Nothing{};
    const bool more = message[0] == kMore;
    const std::uint32_t id = frame_id(message);
    const auto chunk = message.subspan(kFrameHeader);

    std::lock_guard lock(mutex_);
    auto entry = pending_.find(id);
    if (entry == pending_.end()) {
        if (pending_.size() >= kMaxPending) return Nothing{};
        entry = pending_.emplace(id, std::string()).first;
    }
    std::string& bytes = entry->second;
    if (bytes.size() + chunk.size() > kMaxRequestBytes) {
        pending_.erase(entry);
        return TooLarge{id};
    }
    bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    if (more) return Nothing{};
    Complete complete{id, std::move(bytes)};
    pending_.erase(entry);
    return complete;
}

std::size_t Reassembler::pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void send_reply(platform::webrtc::DataChannel& channel, std::uint32_t id, std::string_view body) {
    std::vector<std::uint8_t> frame;
    frame.reserve(kFrameHeader + std::min(body.size(), kReplyChunk));
    std::size_t offset = 0;
    do {
        const std::size_t n = std::min(kReplyChunk, body.size() - offset);
        const bool last = offset + n == body.size();
        frame.assign({last ? kLast : kMore, static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)});
        frame.insert(frame.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                     body.begin() + static_cast<std::ptrdiff_t>(offset + n));
        if (!channel.send(frame)) return;
        offset += n;
    } while (offset < body.size());
}

}  // namespace veltor_agent::ctl
