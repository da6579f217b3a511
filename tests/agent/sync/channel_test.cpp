// A person's "sync" channel served on a fake data channel: the test plays the
// viewer's side and reads the host's answers from what the channel sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/fake_data_channel.hpp"
#include "platform/clipboard.hpp"
#include "test_support.hpp"
#include "thread_probe.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_agent::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veltor_test::eventually;
using veltor_test::FakeDataChannel;
using veltor_test::ScopedEnv;
using veltor_test::TempDir;

std::vector<std::uint8_t> chunk(std::uint32_t id, std::string_view data) {
    std::vector<std::uint8_t> out(4 + data.size());
    out[0] = static_cast<std::uint8_t>(id >> 24);
    out[1] = static_cast<std::uint8_t>(id >> 16);
    out[2] = static_cast<std::uint8_t>(id >> 8);
    out[3] = static_cast<std::uint8_t>(id);
    std::copy(data.begin(), data.end(), out.begin() + 4);
    return out;
}

class SharedClipboard final : public platform::Clipboard {
public:
    struct State {
        std::mutex mutex;
        std::string text;
        std::vector<std::string> written;
        // How often the exchange looked: its first look is what the
        // clipboard held before, which it never sends.
        int reads = 0;
    };
    explicit SharedClipboard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    platform::ClipboardResult<std::string> read_text() override {
        std::lock_guard lock(state_->mutex);
        ++state_->reads;
        return state_->text;
    }
    platform::ClipboardResult<void> write_text(std::string text) override {
        std::lock_guard lock(state_->mutex);
        state_->written.push_back(text);
        state_->text = std::move(text);
        return {};
    }

private:
    std::shared_ptr<State> state_;
};

// Clipboard options over `state`, looked at every few milliseconds.
AttachOptions shared_clipboard(const std::shared_ptr<SharedClipboard::State>& state) {
    AttachOptions options;
    options.clipboard.open = [state](std::string&) { return std::make_unique<SharedClipboard>(state); };
    options.clipboard.between_passes = [] { std::this_thread::sleep_for(5ms); };
    return options;
}

agents::Role role(std::optional<std::string> cred, bool files) {
    agents::Role out;
    out.name = cred ? "bot" : "";
    out.cred = std::move(cred);
    out.scopes = agents::Scopes{true, true, files, false};
    return out;
}

session::ChannelContext context_for(std::shared_ptr<FakeDataChannel> channel, agents::Role role) {
    return session::ChannelContext{std::move(channel), std::move(role), 1, session::outgoing_queue().first, {}, {},
                                   {}, std::make_shared<std::atomic<bool>>(false)};
}

class SyncChannel : public ::testing::Test {
protected:
    ~SyncChannel() override {
        (void)release.set(true);
        close_connection();
    }

    void connect(AttachOptions options = {}) {
        attach(channel, release.subscribe(), std::move(options));
        channel->open();
    }

    // As the peer connection's close does: the channel closes, then its
    // handlers are let go of.
    void close_connection() {
        channel->close();
        channel->drop_handlers();
    }

    void send(const std::string& text) { channel->deliver_text(text); }
    void send_chunk(std::uint32_t id, std::string_view data) { channel->deliver(chunk(id, data)); }

    // Whether the host answers `json` as a text message within a few seconds.
    bool answered(const std::string& json) const {
        return channel->wait_sent([&](const std::vector<FakeDataChannel::Sent>& sent) {
            return std::find(sent.begin(), sent.end(), FakeDataChannel::Sent{{json.begin(), json.end()}, true}) !=
                   sent.end();
        });
    }

    std::vector<std::string> answers() const {
        std::vector<std::string> out;
        for (const auto& sent : channel->sent()) out.push_back((sent.text ? "text " : "binary ") + sent.str());
        return out;
    }

    std::vector<std::string> in_dir() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(tmp.path(), ec)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir tmp;
    ScopedEnv dir{"VELTORA_DOWNLOAD_DIR", tmp.path().string()};
    ScopedEnv clipboard_off{"VELTORA_CLIPBOARD", "off"};
    veltor::OneShotSender<bool> release = veltor::one_shot<bool>().first;
    std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>("sync");
};

TEST_F(SyncChannel, ReceivesAnUploadAndAnswersOnTheChannel) {
    connect();
    std::string data;
    for (int i = 0; data.size() < 1'200'000; ++i) data += std::to_string(i) + ",";
    send(R"({"t":"fs","id":3,"name":"../numbers.txt","size":)" + std::to_string(data.size()) + "}");
    for (std::size_t at = 0; at < data.size(); at += 15'000) send_chunk(3, std::string_view(data).substr(at, 15'000));
    send(R"({"t":"fe","id":3})");
    EXPECT_TRUE(answered(R"({"t":"fp","id":3,"bytes":1050000})")) << testing::PrintToString(answers());
    const std::string done = R"({"t":"fa","id":3,"ok":true,"bytes":)" + std::to_string(data.size()) +
                             R"(,"name":"numbers.txt","dir":")" + tmp.path().string() + R"("})";
    ASSERT_TRUE(answered(done)) << testing::PrintToString(answers());
    std::ifstream saved(tmp.path() / "numbers.txt", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(saved), {}) == data);
}

// What is not one of the viewer's messages is dropped without an answer, and
// the channel goes on serving what follows.
TEST_F(SyncChannel, IgnoresWhatIsNoMessageAndServesWhatFollows) {
    connect();
    send("not json");
    send(R"({"t":"nope","id":1})");
    send(R"({"t":"fs","id":-1,"name":"a","size":0})");
    send(R"({"t":"fs","id":1,"name":"a"})");
    channel->deliver(std::vector<std::uint8_t>{0, 0, 0, 1});  // too short for a chunk
    send_chunk(9, "for no upload");
    send(R"({"t":"fe","id":9})");
    send(R"({"t":"fs","id":2,"name":"after.txt","size":2})");
    send_chunk(2, "ok");
    send(R"({"t":"fe","id":2})");
    ASSERT_TRUE(answered(R"({"t":"fa","id":2,"ok":true,"bytes":2,"name":"after.txt","dir":")" + tmp.path().string() +
                         R"("})"))
        << testing::PrintToString(answers());
    EXPECT_EQ(answers().size(), 1u) << testing::PrintToString(answers());
    EXPECT_EQ(in_dir(), std::vector<std::string>{"after.txt"});
}

TEST_F(SyncChannel, AViewerThatClosesTheChannelMidUploadLeavesNoPartialFile) {
    connect();
    send(R"({"t":"fs","id":1,"name":"a.bin","size":100000})");
    send_chunk(1, std::string(15'000, 'a'));
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::file_size(tmp.path() / "a.bin.part", ec) == 15'000;
    }));
    channel->close();
    EXPECT_TRUE(eventually([&] { return in_dir().empty(); })) << testing::PrintToString(in_dir());
}

TEST_F(SyncChannel, AViewerThatVanishesLeavesNoPartialFileOnceTheSessionCloses) {
    connect();
    send(R"({"t":"fs","id":1,"name":"a.bin","size":100000})");
    send_chunk(1, std::string(15'000, 'a'));
    ASSERT_TRUE(eventually([&] { return in_dir() == std::vector<std::string>{"a.bin.part"}; }));
    close_connection();
    EXPECT_TRUE(in_dir().empty()) << testing::PrintToString(in_dir());
}

TEST_F(SyncChannel, ExchangesClipboardTextsWhenTheExchangeIsOn) {
    ScopedEnv on("VELTORA_CLIPBOARD", "ON");  // only exactly "off" turns it off
    auto state = std::make_shared<SharedClipboard::State>();
    state->text = "there before";
    connect(shared_clipboard(state));
    send(R"({"t":"clip","text":"from the viewer"})");
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(state->mutex);
        return state->written == std::vector<std::string>{"from the viewer"};
    }));
    {
        std::lock_guard lock(state->mutex);
        state->text = "copied on the host";
    }
    EXPECT_TRUE(answered(R"({"t":"clip","text":"copied on the host"})")) << testing::PrintToString(answers());
    // Neither the text from before nor the viewer's own came to the viewer.
    const auto all = answers();
    for (const auto& answer : all) EXPECT_EQ(answer.find("\"t\":\"clip\",\"text\":\"there"), std::string::npos);
    EXPECT_EQ(std::count(all.begin(), all.end(), R"(text {"t":"clip","text":"from the viewer"})"), 0);
}

TEST_F(SyncChannel, WithTheExchangeOffNoClipboardIsTouched) {
    bool opened = false;
    AttachOptions options;
    options.clipboard.open = [&opened](std::string&) -> std::unique_ptr<platform::Clipboard> {
        opened = true;
        return nullptr;
    };
    connect(std::move(options));
    send(R"({"t":"clip","text":"ignored"})");
    send(R"({"t":"fs","id":1,"name":"after.txt","size":0})");
    send(R"({"t":"fe","id":1})");
    ASSERT_TRUE(eventually([&] { return in_dir() == std::vector<std::string>{"after.txt"}; }));
    EXPECT_FALSE(opened);
    EXPECT_EQ(veltor_test::threads_named("veltor-clipboar"), 0);
}

// The clipboard thread polls for as long as the session keeps what the
// handler attached, and ends once the session's release destroys it, while
// the channel itself is still open.
TEST_F(SyncChannel, TheSessionsReleaseEndsTheClipboardExchange) {
    ScopedEnv on("VELTORA_CLIPBOARD", "on");
    ASSERT_TRUE(eventually([] { return veltor_test::threads_named("veltor-clipboar") == 0; }));
    auto state = std::make_shared<SharedClipboard::State>();
    auto attachment = sync_channel(shared_clipboard(state))->attach(context_for(channel, role(std::nullopt, true)));
    ASSERT_NE(attachment, nullptr);
    channel->open();
    ASSERT_TRUE(eventually([] { return veltor_test::threads_named("veltor-clipboar") == 1; }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(state->mutex);
        return state->reads > 0;
    }));
    {
        std::lock_guard lock(state->mutex);
        state->text = "while attached";
    }
    ASSERT_TRUE(answered(R"({"t":"clip","text":"while attached"})")) << testing::PrintToString(answers());

    attachment.reset();
    EXPECT_TRUE(eventually([] { return veltor_test::threads_named("veltor-clipboar") == 0; }));
    EXPECT_TRUE(channel->is_open());
}

struct RoleCase {
    const char* name;
    agents::Role role;
    bool served;
};

void PrintTo(const RoleCase& c, std::ostream* out) { *out << c.name; }

class SyncChannelFor : public SyncChannel, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(SyncChannelFor, ServesOnlyAPersonHoldingTheFilesScope) {
    const auto handler = sync_channel();
    EXPECT_EQ(handler->label(), "sync");
    EXPECT_TRUE(handler->wanted(GetParam().role));
    const auto attachment = handler->attach(context_for(channel, GetParam().role));
    channel->open();
    send(R"({"t":"fs","id":1,"name":"probe.txt","size":0})");
    send(R"({"t":"fe","id":1})");
    send(R"({"t":"fs","id":2,"name":"second.txt","size":0})");
    send(R"({"t":"fe","id":2})");
    if (GetParam().served) {
        EXPECT_TRUE(eventually([&] { return in_dir() == std::vector<std::string>{"probe.txt", "second.txt"}; }));
    } else {
        // Nothing listens: the messages were dropped as they arrived.
        EXPECT_FALSE(channel->listening());
        EXPECT_EQ(attachment, nullptr);
        EXPECT_TRUE(in_dir().empty()) << testing::PrintToString(in_dir());
        EXPECT_TRUE(channel->sent().empty()) << testing::PrintToString(answers());
    }
}

INSTANTIATE_TEST_SUITE_P(Roles, SyncChannelFor,
                         ::testing::Values(RoleCase{"PersonWithFiles", role(std::nullopt, true), true},
                                           RoleCase{"PersonWithoutFiles", role(std::nullopt, false), false},
                                           RoleCase{"AgentWithFiles", role("cred-1", true), false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace veltor_agent::sync
