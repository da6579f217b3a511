#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "ctl/frames.hpp"
#include "ctl_harness.hpp"

namespace {

using veltor_agent::ctl::kMaxPending;
using veltor_agent::ctl::kMaxRequestBytes;
using veltor_agent::ctl::Reassembler;
using veltor_test::frame;
using veltor_test::FakeDataChannel;

// What one message made of the channel: nothing yet, a request, or a refusal.
std::string outcome_text(const Reassembler::Progress& outcome) {
    if (const auto* complete = std::get_if<Reassembler::Complete>(&outcome)) {
        return "complete " + std::to_string(complete->id) + " [" + complete->bytes + "]";
    }
    if (const auto* too_large = std::get_if<Reassembler::TooLarge>(&outcome)) {
        return "too large " + std::to_string(too_large->id);
    }
    return "nothing";
}

TEST(Reassembler, TurnsFramesIntoRequests) {
    const struct {
        const char* name;
        std::vector<std::vector<std::uint8_t>> messages;
        std::vector<std::string> outcomes;
    } cases[] = {
        {"an empty message is no frame", {{}}, {"nothing"}},
        {"four bytes are no frame", {{0, 0, 0, 0}}, {"nothing"}},
        {"five bytes are a request of nothing", {frame(0, 9)}, {"complete 9 []"}},
        {"one frame", {frame(0, 1, "{\"op\":\"ping\"}")}, {"complete 1 [{\"op\":\"ping\"}]"}},
        {"three frames, answered after the third",
         {frame(1, 0x01020304, "ab"), frame(1, 0x01020304, ""), frame(0, 0x01020304, "cd")},
         {"nothing", "nothing", "complete 16909060 [abcd]"}},
        {"a flag of 2 ends a request too", {frame(1, 5, "x"), frame(2, 5, "y")}, {"nothing", "complete 5 [xy]"}},
        {"any flag but 1 ends it", {frame(255, 6, "z")}, {"complete 6 [z]"}},
        {"requests of different ids interleave",
         {frame(1, 1, "a"), frame(1, 2, "b"), frame(0, 1, "c"), frame(0, 2, "d")},
         {"nothing", "nothing", "complete 1 [ac]", "complete 2 [bd]"}},
        {"an id is free again after its request", {frame(0, 3, "a"), frame(0, 3, "b")},
         {"complete 3 [a]", "complete 3 [b]"}},
    };
    for (const auto& c : cases) {
        Reassembler pending;
        std::vector<std::string> got;
        for (const auto& message : c.messages) got.push_back(outcome_text(pending.add(message)));
        EXPECT_EQ(got, c.outcomes) << c.name;
        EXPECT_EQ(pending.pending(), 0U) << c.name;
    }
}

// Feeds `total` chunk bytes for `id` in frames of at most 60,000 bytes, the
// last one ending the request; returns the outcome of the last message.
Reassembler::Progress feed(Reassembler& pending, std::uint32_t id, std::size_t total) {
    const std::string chunk(60000, 'x');
    Reassembler::Progress last;
    for (std::size_t sent = 0; sent < total;) {
        const std::size_t n = std::min(chunk.size(), total - sent);
        sent += n;
        last = pending.add(frame(sent == total ? 0 : 1, id, std::string_view(chunk).substr(0, n)));
    }
    return last;
}

TEST(Reassembler, AcceptsExactlyFourMebibytesAndRefusesOneByteMore) {
    Reassembler pending;
    const auto exact = feed(pending, 11, kMaxRequestBytes);
    ASSERT_TRUE(std::holds_alternative<Reassembler::Complete>(exact));
    EXPECT_EQ(std::get<Reassembler::Complete>(exact).bytes.size(), kMaxRequestBytes);

    // One byte more: refused when the excess arrives, and the frames that
    // follow for that id are a new request.
    const std::string chunk(60000, 'y');
    std::size_t sent = 0;
    Reassembler::Progress outcome;
    while (sent <= kMaxRequestBytes) {
        const std::size_t n = std::min(chunk.size(), kMaxRequestBytes + 1 - sent);
        outcome = pending.add(frame(1, 12, std::string_view(chunk).substr(0, n)));
        sent += n;
        if (sent <= kMaxRequestBytes) {
            ASSERT_EQ(outcome_text(outcome), "nothing") << sent;
        }
    }
    EXPECT_EQ(outcome_text(outcome), "too large 12");
    EXPECT_EQ(pending.pending(), 0U);
    EXPECT_EQ(outcome_text(pending.add(frame(0, 12, "{}"))), "complete 12 [{}]");
}

TEST(Reassembler, KeepsAtMost64IncompleteRequests) {
    Reassembler pending;
    for (std::uint32_t id = 0; id < kMaxPending; ++id) ASSERT_EQ(outcome_text(pending.add(frame(1, id, "a"))), "nothing");
    // A new id, even a whole request in one frame, is dropped without a word.
    EXPECT_EQ(outcome_text(pending.add(frame(0, 1000, "{}"))), "nothing");
    EXPECT_EQ(pending.pending(), kMaxPending);
    // A further frame of one of the 64 is still taken.
    EXPECT_EQ(outcome_text(pending.add(frame(0, 7, "b"))), "complete 7 [ab]");
    EXPECT_EQ(outcome_text(pending.add(frame(0, 1000, "{}"))), "complete 1000 [{}]");
}

std::vector<std::size_t> payload_sizes(const std::vector<FakeDataChannel::Sent>& frames) {
    std::vector<std::size_t> out;
    for (const auto& f : frames) out.push_back(f.bytes.size() - 5);
    return out;
}


TEST(SendReply, CutsABodyInto16KiBFramesWithTheRequestId) {
    FakeDataChannel channel;
    channel.open();
    std::string body(40000, '.');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    veltor_agent::ctl::send_reply(channel, 0xA1B2C3D4, body);
    const auto frames = channel.sent();
    EXPECT_EQ(payload_sizes(frames), (std::vector<std::size_t>{16384, 16384, 7232}));
    std::string joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_FALSE(frames[i].text) << "frames are binary messages";
        EXPECT_EQ(frames[i].bytes[0], i + 1 < frames.size() ? 1 : 0);
        EXPECT_EQ(veltor_test::id_of(frames[i]), 0xA1B2C3D4U);
        joined.append(frames[i].bytes.begin() + 5, frames[i].bytes.end());
    }
    EXPECT_EQ(joined, body);
}

TEST(SendReply, EdgeSizes) {
    const struct {
        std::size_t body;
        std::vector<std::size_t> payloads;
    } cases[] = {
        {0, {0}},
        {1, {1}},
        {16384, {16384}},
        {16385, {16384, 1}},
        {32768, {16384, 16384}},
    };
    for (const auto& c : cases) {
        FakeDataChannel channel;
        channel.open();
        veltor_agent::ctl::send_reply(channel, 3, std::string(c.body, 'x'));
        const auto frames = channel.sent();
        EXPECT_EQ(payload_sizes(frames), c.payloads) << c.body;
        EXPECT_EQ(frames.back().bytes[0], 0) << c.body;
    }
}

TEST(SendReply, StopsAtTheFirstFrameTheChannelRefuses) {
    FakeDataChannel channel;
    channel.open();
    channel.refuse_sends();
    veltor_agent::ctl::send_reply(channel, 3, std::string(50000, 'x'));
    EXPECT_EQ(channel.send_calls(), 1U);
}

}  // namespace
