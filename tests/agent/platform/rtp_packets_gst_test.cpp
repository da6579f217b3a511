// Reading the packets around our video, without a WebRTC stack: the viewer's
// RTCP feedback about our stream, and the clear header of an outgoing packet.
#include "platform/rtp_packets_gst.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace veltor_agent::platform::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kOurs = 0x11223344;
constexpr std::uint32_t kOther = 0x55667788;
constexpr std::uint32_t kViewer = 0x99aabbcc;

void put32(Bytes& out, std::uint32_t value) {
    for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

Bytes operator+(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// One RTCP packet: version 2, `count` (or feedback format), type and length.
Bytes rtcp(std::uint8_t count, std::uint8_t type, const Bytes& body) {
    const auto words = static_cast<std::uint16_t>((4 + body.size()) / 4 - 1);
    return Bytes{static_cast<std::uint8_t>(0x80 | count), type, static_cast<std::uint8_t>(words >> 8),
                 static_cast<std::uint8_t>(words)} +
           body;
}

struct Block {
    std::uint32_t about;
    std::uint8_t fraction_lost;
};

Bytes receiver_report(const std::vector<Block>& blocks) {
    Bytes body;
    put32(body, kViewer);
    for (const Block& block : blocks) {
        put32(body, block.about);
        body.push_back(block.fraction_lost);
        body.insert(body.end(), 3 + 16, 0);  // cumulative lost, sequence, jitter, LSR, DLSR
    }
    return rtcp(static_cast<std::uint8_t>(blocks.size()), 201, body);
}

Bytes picture_loss(std::uint32_t media) {
    Bytes body;
    put32(body, kViewer);
    put32(body, media);
    return rtcp(1, 206, body);
}

Bytes full_intra_request(const std::vector<std::uint32_t>& asked) {
    Bytes body;
    put32(body, kViewer);
    put32(body, 0);
    for (const std::uint32_t ssrc : asked) {
        put32(body, ssrc);
        put32(body, 0x07000000);  // sequence number, padding
    }
    return rtcp(4, 206, body);
}

Bytes generic_nack(std::uint32_t media) {
    Bytes body;
    put32(body, kViewer);
    put32(body, media);
    put32(body, 0x00050000);
    return rtcp(1, 205, body);
}

// A buffer of its own holding `bytes`.
GstBuffer* buffer_of(const Bytes& bytes) {
    static const bool initialised = gst_init_check(nullptr, nullptr, nullptr);
    EXPECT_TRUE(initialised);
    return gst_buffer_new_memdup(bytes.data(), bytes.size());
}

std::string described(const std::vector<RtcpPacket>& packets) {
    std::string out;
    for (const RtcpPacket& packet : packets) {
        if (!out.empty()) out += "; ";
        if (const auto* report = std::get_if<ReceiverReport>(&packet)) {
            out += "RR";
            for (const std::uint8_t fraction : report->fraction_lost) out += " " + std::to_string(fraction);
        } else if (std::holds_alternative<PictureLoss>(packet)) {
            out += "PLI";
        } else {
            out += "FIR";
        }
    }
    return out;
}

struct FeedbackCase {
    const char* name;
    Bytes packet;
    std::string feedback;
};

void PrintTo(const FeedbackCase& test, std::ostream* out) { *out << test.name; }

class Feedback : public ::testing::TestWithParam<FeedbackCase> {};

TEST_P(Feedback, KeepsWhatIsAboutOurVideoInOrder) {
    GstBuffer* buffer = buffer_of(GetParam().packet);
    EXPECT_EQ(described(feedback_for(buffer, kOurs)), GetParam().feedback);
    gst_buffer_unref(buffer);
}

const Bytes kEmptyReport = receiver_report({});

// A packet whose length field promises more than it holds.
Bytes cut_short(Bytes packet) {
    packet.resize(packet.size() - 4);
    return packet;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Feedback,
    ::testing::Values(
        FeedbackCase{"ReportBlocksAboutUsOnly", receiver_report({{kOther, 7}, {kOurs, 10}, {kOurs, 200}}),
                     "RR 10 200"},
        FeedbackCase{"ReportAboutAnotherStream", receiver_report({{kOther, 7}}), ""},
        FeedbackCase{"ReportWithoutBlocks", kEmptyReport, ""},
        FeedbackCase{"PictureLossOfOurs", kEmptyReport + picture_loss(kOurs), "PLI"},
        FeedbackCase{"PictureLossOfAnother", kEmptyReport + picture_loss(kOther), ""},
        FeedbackCase{"FullIntraAmongOthers", kEmptyReport + full_intra_request({kOther, kOurs}), "FIR"},
        FeedbackCase{"FullIntraAskedTwiceCountsOnce", kEmptyReport + full_intra_request({kOurs, kOurs}), "FIR"},
        FeedbackCase{"FullIntraForOthersOnly", kEmptyReport + full_intra_request({kOther}), ""},
        FeedbackCase{"CompoundInPacketOrder",
                     receiver_report({{kOurs, 5}}) + picture_loss(kOurs) + full_intra_request({kOurs}),
                     "RR 5; PLI; FIR"},
        FeedbackCase{"NackIsNotActedOn", kEmptyReport + generic_nack(kOurs), ""},
        FeedbackCase{"ReportCutShort", cut_short(receiver_report({{kOurs, 10}})), ""},
        FeedbackCase{"PictureLossCutShort", kEmptyReport + cut_short(picture_loss(kOurs)), ""},
        FeedbackCase{"NotRtcp", Bytes{1, 2, 3, 4, 5, 6, 7, 8}, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// An RTP packet of payload type 96: version 2, marker bit, time and SSRC.
Bytes rtp(bool marker, std::uint32_t time, std::uint32_t ssrc, std::uint8_t first = 0x80) {
    Bytes out{first, static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96), 0x12, 0x34};
    put32(out, time);
    put32(out, ssrc);
    return out + Bytes{0xaa, 0xbb};
}

struct HeaderCase {
    const char* name;
    Bytes packet;
    std::optional<std::tuple<bool, std::uint32_t, std::uint32_t>> header;  // marker, time, SSRC
};

void PrintTo(const HeaderCase& test, std::ostream* out) { *out << test.name; }

class RtpHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(RtpHeaders, AreReadFromRtpPacketsOnly) {
    GstBuffer* buffer = buffer_of(GetParam().packet);
    const std::optional<RtpHeader> header = rtp_header(buffer);
    gst_buffer_unref(buffer);
    ASSERT_EQ(header.has_value(), GetParam().header.has_value());
    if (header) {
        EXPECT_EQ(std::tuple(header->marker, header->time, header->ssrc), *GetParam().header);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtpHeaders,
    ::testing::Values(
        HeaderCase{"LastPacketOfAFrame", rtp(true, 90000, kOurs), std::tuple(true, 90000u, kOurs)},
        HeaderCase{"PacketWithinAFrame", rtp(false, 0xfffffff0, kOther), std::tuple(false, 0xfffffff0u, kOther)},
        HeaderCase{"WithHeaderExtension", rtp(true, 3000, kOurs, 0x90), std::tuple(true, 3000u, kOurs)},
        HeaderCase{"ShorterThanAHeader", Bytes{0x80, 0xe0, 0x12, 0x34, 0, 0, 0, 1, 0x11, 0x22, 0x33}, std::nullopt},
        HeaderCase{"Rtcp", receiver_report({{kOurs, 1}}), std::nullopt},
        HeaderCase{"DtlsRecord", Bytes{0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace veltor_agent::platform::webrtc
