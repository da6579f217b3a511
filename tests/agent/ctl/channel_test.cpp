#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "ctl/context.hpp"
#include "ctl_harness.hpp"
#include "veltor/crypto.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using veltor_test::CtlHarness;
using veltor_test::frame;
using veltor_test::Json;

Json failure(const char* code, const std::string& error, std::uint32_t id) {
    return Json{{"ok", false}, {"code", code}, {"error", error}, {"id", id}};
}

TEST(Channel, AnswersEveryMalformedRequestWithItsRefusal) {
    CtlHarness ctl;
    const std::string deep_array(100000, '[');
    const std::string deep_object = [] {
        std::string text;
        for (int i = 0; i < 50000; ++i) text += "{\"a\":";
        return text;
    }();
    const struct {
        const char* name;
        std::string text;
        const char* code;
        std::string error;
    } cases[] = {
        {"empty", "", "bad_request", "request is not valid JSON"},
        {"not JSON", "ping", "bad_request", "request is not valid JSON"},
        {"trailing text", "{\"op\":\"ping\"} x", "bad_request", "request is not valid JSON"},
        {"invalid UTF-8", "{\"op\":\"ping\",\"x\":\"\xff\xfe\"}", "bad_request", "request is not valid JSON"},
        {"cut short", "{\"op\":\"pi", "bad_request", "request is not valid JSON"},
        {"deep array", deep_array, "bad_request", "request is not valid JSON"},
        {"deep object", deep_object, "bad_request", "request is not valid JSON"},
        {"deep but closed", std::string(70, '[') + std::string(70, ']'), "bad_request", "request is not valid JSON"},
        // Beyond the range of a double: the shared reader refuses the text.
        {"a number beyond any range", "{\"op\":\"ping\",\"x\":1e400}", "bad_request", "request is not valid JSON"},
        {"a NUL byte", std::string("{\"op\":\"ping\"}\0", 14), "bad_request", "request is not valid JSON"},
        {"upper-case op", "{\"op\":\"PING\"}", "unknown_op", "unknown operation 'PING'"},
        {"op not a string", "{\"op\":1}", "unknown_op", "unknown operation ''"},
        {"no op", "{\"x\":\"ping\"}", "unknown_op", "unknown operation ''"},
        {"an array", "[1,2]", "unknown_op", "unknown operation ''"},
        {"a string", "\"ping\"", "unknown_op", "unknown operation ''"},
        {"op with a NUL", std::string("{\"op\":\"ping\\u0000\"}"), "unknown_op",
         std::string("unknown operation 'ping\0'", 25)},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const Json reply = ctl.call_text(c.text);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
        const std::uint32_t id = reply.value("id", 0U);
        EXPECT_EQ(reply, failure(c.code, c.error, id)) << c.name;
    }
    // An integer beyond 64 bits counts as absent, and the request is served.
    EXPECT_EQ(ctl.call_text(R"({"op":"fs_stat","path":"~","offset":18446744073709551616})")["exists"], true);
    // The host is still serving.
    EXPECT_EQ(ctl.call({{"op", "ping"}}).value("ok", false), true);
}

TEST(Channel, FramesOfNothingAndAssemblies) {
    CtlHarness ctl;
    ctl.deliver({0, 0, 0, 9});  // four bytes: ignored
    ctl.deliver({});
    ctl.deliver(frame(0, 9));
    EXPECT_EQ(ctl.reply(9), failure("bad_request", "request is not valid JSON", 9));

    ctl.deliver(frame(1, 21, "{\"op\""));
    ctl.deliver(frame(1, 21, ":\"pi"));
    EXPECT_FALSE(ctl.reply_text(21, 300ms).has_value());
    ctl.deliver(frame(2, 21, "ng\"}"));
    const Json reply = ctl.reply(21);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["id"], 21);
    // Answered once.
    std::this_thread::sleep_for(100ms);
    int frames_for_21 = 0;
    for (const auto& f : ctl.channel().sent()) frames_for_21 += veltor_test::id_of(f) == 21;
    EXPECT_EQ(frames_for_21, 1);
}

// The data channel hands text over cut at its first NUL, and a last frame's
// flag is one: a text message is refused on the id it shows, never read as
// part of a request.
TEST(Channel, ATextMessageIsRefusedVisiblyOnItsId) {
    CtlHarness ctl;
    const Json refusal = failure("bad_request", "frames are binary messages: a text message is refused", 0);
    // A last frame sent as text arrives empty: the refusal goes to id 0.
    ctl.deliver_text({});
    EXPECT_EQ(ctl.reply(0), refusal);
    Json on_id = refusal;
    on_id["id"] = 0x01020304;
    ctl.deliver_text(frame(2, 0x01020304, "{\"op\":\"ping\"}"));
    EXPECT_EQ(ctl.reply(0x01020304), on_id);
    // A request begun in text and finished in binary is not served as one.
    ctl.deliver_text(frame(1, 0x01010101, "{\"op\":\"pi"));
    ctl.deliver(frame(0, 0x01010101, "ng\"}"));
    EXPECT_EQ(ctl.reply(0x01010101)["ok"], false);
    EXPECT_EQ(ctl.call({{"op", "ping"}})["ok"], true);
}

TEST(Channel, RefusesARequestOverFourMebibytesWithItsId) {
    CtlHarness ctl;
    const std::string chunk(60000, ' ');
    std::size_t sent = 0;
    while (sent <= veltor_agent::ctl::kMaxRequestBytes) {
        const std::size_t n = std::min(chunk.size(), veltor_agent::ctl::kMaxRequestBytes + 1 - sent);
        ctl.deliver(frame(1, 77, std::string_view(chunk).substr(0, n)));
        sent += n;
    }
    EXPECT_EQ(ctl.reply(77), failure("too_large", "request too large", 77));
    // What comes next under that id is a request of its own.
    ctl.deliver(frame(0, 77, "{\"op\":\"ping\"}"));
    std::optional<Json> second;
    veltor_test::FakeDataChannel& channel = ctl.channel();
    for (int i = 0; i < 100 && !second; ++i) {
        const auto frames = channel.sent();
        if (frames.size() >= 2) second = Json::parse(std::string(frames[1].bytes.begin() + 5, frames[1].bytes.end()));
        else std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)["ok"], true);
}

TEST(Channel, ServesARequestOfExactlyFourMebibytes) {
    CtlHarness ctl;
    const std::string head = "{\"op\":\"ping\",\"pad\":\"";
    const std::string tail = "\"}";
    std::string text = head + std::string(veltor_agent::ctl::kMaxRequestBytes - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(text.size(), veltor_agent::ctl::kMaxRequestBytes);
    for (std::size_t sent = 0; sent < text.size();) {
        const std::size_t n = std::min<std::size_t>(60000, text.size() - sent);
        ctl.deliver(frame(sent + n == text.size() ? 0 : 1, 5, std::string_view(text).substr(sent, n)));
        sent += n;
    }
    EXPECT_EQ(ctl.reply(5)["ok"], true);
}

TEST(Channel, WritesKeysInByteOrderAtEveryLevel) {
    CtlHarness ctl;
    const auto ping = ctl.call_text("{\"op\":\"ping\"}");
    const std::uint32_t id = ping["id"];
    const auto text = ctl.reply_text(id);
    ASSERT_TRUE(text.has_value());
    EXPECT_THAT(*text, testing::MatchesRegex("\\{\"id\":[0-9]+,\"ok\":true,\"t\":[0-9]+\\}"));

    std::filesystem::create_directories(ctl.home() / "d");
    const std::uint32_t list_id = ctl.next_id();
    ctl.deliver(frame(0, list_id, R"({"op":"fs_list","path":"~"})"));
    const auto listed = ctl.reply_text(list_id);
    ASSERT_TRUE(listed.has_value());
    EXPECT_THAT(*listed, HasSubstr(R"("entries":[{"kind":"dir","mtime":)"));
    EXPECT_THAT(*listed, HasSubstr(R"(,"name":"d","size":)"));
}

TEST(Channel, ARevokedCredentialEndsTheSessionAndRunsNothing) {
    CtlHarness ctl;
    ASSERT_EQ(ctl.call({{"op", "ping"}})["ok"], true);
    EXPECT_FALSE(ctl.outgoing().has_value());
    ctl.revoke();
    const auto target = ctl.home() / "never.txt";
    for (const Json& request : {Json{{"op", "ping"}}, Json{{"op", "fs_write"}, {"path", target.string()}, {"data", "AA=="}}}) {
        const Json reply = ctl.call(request);
        EXPECT_EQ(reply, failure("revoked", "this agent credential was revoked or has expired", reply["id"]));
        const auto sent = ctl.outgoing();
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(*sent, veltor_agent::session::Outgoing::error(7, "agent access was revoked"));
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(ctl.audit().empty());
}

TEST(Channel, AnExpiredCredentialIsRevoked) {
    CtlHarness ctl;
    auto cred = ctl.credential();
    cred.expires = veltor_agent::agents::unix_now();
    ASSERT_TRUE(veltor_agent::agents::save({cred}).ok());
    EXPECT_EQ(ctl.call({{"op", "ping"}})["code"], "revoked");
}

TEST(Channel, ChecksTheScopeBeforeTheOperation) {
    const struct {
        const char* op;
        const char* scope;
    } cases[] = {
        {"exec", "exec"},   {"spawn", "exec"},      {"job", "exec"},        {"jobs", "exec"},
        {"kill", "exec"},   {"fs_list", "files"},   {"fs_stat", "files"},   {"fs_read", "files"},
        {"fs_write", "files"}, {"fs_rename", "files"}, {"fs_remove", "files"}, {"screenshot", "view"},
        {"clip_get", "input"}, {"clip_set", "input"},
    };
    CtlHarness ctl(std::vector<std::string>{});
    for (const auto& c : cases) {
        const Json reply = ctl.call({{"op", c.op}, {"path", "~/x"}, {"data", "AA=="}, {"command", "touch ~/x"}});
        EXPECT_EQ(reply["code"], "scope") << c.op;
        EXPECT_EQ(reply["error"], std::string("this credential does not have the '") + c.scope + "' scope") << c.op;
    }
    EXPECT_FALSE(std::filesystem::exists(ctl.home() / "x"));
    EXPECT_EQ(ctl.call({{"op", "ping"}})["ok"], true);
    EXPECT_EQ(ctl.call({{"op", "hello"}})["scopes"], Json::array());
    EXPECT_TRUE(ctl.audit().empty());
}

TEST(Channel, ASlowRequestDelaysNoOther) {
    CtlHarness ctl;
    const std::uint32_t slow = ctl.next_id();
    ctl.deliver(frame(0, slow, R"({"op":"exec","command":"sleep 2"})"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ctl.call({{"op", "ping"}})["ok"], true);
    EXPECT_EQ(ctl.call({{"op", "fs_stat"}, {"path", "~"}})["exists"], true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(ctl.reply(slow)["exit_code"], 0);
}

TEST(Channel, ALargeReplyGoesInFramesOf16KiB) {
    CtlHarness ctl;
    std::string content(131072, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    {
        std::ofstream(ctl.home() / "big.bin", std::ios::binary) << content;
    }
    const std::uint32_t id = ctl.next_id();
    ctl.deliver(frame(0, id, R"({"op":"fs_read","path":"~/big.bin"})"));
    const auto frames = veltor_test::wait_frames(ctl.channel(), id, 10s);
    ASSERT_TRUE(frames.has_value());
    ASSERT_GT(frames->size(), 10U);
    std::string text;
    for (std::size_t i = 0; i < frames->size(); ++i) {
        const auto& f = (*frames)[i].bytes;
        EXPECT_EQ(f[0], i + 1 < frames->size() ? 1 : 0);
        if (i + 1 < frames->size()) {
            EXPECT_EQ(f.size(), 5U + 16384U);
        }
        text.append(f.begin() + 5, f.end());
    }
    const Json reply = Json::parse(text);
    EXPECT_EQ(reply["n"], 131072);
    const auto decoded = veltor::crypto::base64_decode(reply["data"].get<std::string>());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), content);
}

}  // namespace
