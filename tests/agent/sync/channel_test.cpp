// A person's "sync" channel served over a real WebRTC connection to an
// answering webrtcbin in the same process.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "agent/platform/webrtc_answerer.hpp"
#include "platform/clipboard.hpp"
#include "platform/webrtc.hpp"
#include "test_support.hpp"
#include "thread_probe.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_agent::sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace webrtc = platform::webrtc;
using namespace std::chrono_literals;
using veltor_test::eventually;
using veltor_test::ScopedEnv;
using veltor_test::TempDir;

void run(asio::awaitable<void> operation) {
    asio::io_context io;
    asio::co_spawn(io, std::move(operation), [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
    });
    io.run();
}

template <typename T>
T run(asio::awaitable<T> operation) {
    std::optional<T> result;
    run([&]() -> asio::awaitable<void> { result.emplace(co_await std::move(operation)); }());
    return std::move(*result);
}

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
    };
    explicit SharedClipboard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    platform::ClipboardResult<std::string> read_text() override {
        std::lock_guard lock(state_->mutex);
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

class SyncChannel : public ::testing::Test {
protected:
    ~SyncChannel() override {
        (void)release.set(true);
        if (peer) run(peer->close());
    }

    void connect(AttachOptions options = {}) {
        connect_with([&](const std::shared_ptr<webrtc::DataChannel>& channel) {
            attach(channel, release.subscribe(), std::move(options));
        });
    }

    // Connects with `serve` setting up the host's end of "sync".
    void connect_with(const std::function<void(const std::shared_ptr<webrtc::DataChannel>&)>& serve) {
        auto created = webrtc::PeerConnection::create(webrtc::PeerOptions{{}, webrtc::IcePolicy::All, true});
        ASSERT_TRUE(created.ok()) << created.error().full();
        peer = *created;
        auto channel = peer->create_data_channel("sync");
        ASSERT_TRUE(channel.ok());
        serve(*channel);
        peer->on_local_candidate([this](std::optional<webrtc::CandidateInit> candidate) {
            if (candidate) answerer.add_candidate(*candidate);
        });
        auto offer = run(peer->create_offer());
        ASSERT_TRUE(offer.ok());
        ASSERT_TRUE(run(peer->set_remote_answer(answerer.answer(*offer))).ok());
        ASSERT_TRUE(eventually([&] { return (*channel)->is_open(); }, 10s));
        ASSERT_TRUE(answerer.events.wait_for("channel:sync"));
    }

    void send(const std::string& text) { answerer.send_text("sync", text); }
    void send_chunk(std::uint32_t id, std::string_view data) { answerer.send_bytes("sync", chunk(id, data)); }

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
    std::shared_ptr<webrtc::PeerConnection> peer;
    veltor_test::Answerer answerer{[this](webrtc::CandidateInit candidate) {
        (void)peer->add_remote_candidate(candidate);
    }};
};

TEST_F(SyncChannel, ReceivesAnUploadAndAnswersOnTheChannel) {
    connect();
    std::string data;
    for (int i = 0; data.size() < 1'200'000; ++i) data += std::to_string(i) + ",";
    send(R"({"t":"fs","id":3,"name":"../numbers.txt","size":)" + std::to_string(data.size()) + "}");
    for (std::size_t at = 0; at < data.size(); at += 15'000) send_chunk(3, std::string_view(data).substr(at, 15'000));
    send(R"({"t":"fe","id":3})");
    EXPECT_TRUE(answerer.events.wait_for(R"(text:sync:{"t":"fp","id":3,"bytes":1050000})"))
        << testing::PrintToString(answerer.events.all());
    const std::string done = R"(text:sync:{"t":"fa","id":3,"ok":true,"bytes":)" + std::to_string(data.size()) +
                             R"(,"name":"numbers.txt","dir":")" + tmp.path().string() + R"("})";
    ASSERT_TRUE(answerer.events.wait_for(done)) << testing::PrintToString(answerer.events.all());
    std::ifstream saved(tmp.path() / "numbers.txt", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(saved), {}) == data);
}

TEST_F(SyncChannel, AViewerThatClosesTheChannelMidUploadLeavesNoPartialFile) {
    connect();
    send(R"({"t":"fs","id":1,"name":"a.bin","size":100000})");
    send_chunk(1, std::string(15'000, 'a'));
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::file_size(tmp.path() / "a.bin.part", ec) == 15'000;
    }));
    answerer.close_channel("sync");
    EXPECT_TRUE(eventually([&] { return in_dir().empty(); })) << testing::PrintToString(in_dir());
}

TEST_F(SyncChannel, AViewerThatVanishesLeavesNoPartialFileOnceTheSessionCloses) {
    connect();
    send(R"({"t":"fs","id":1,"name":"a.bin","size":100000})");
    send_chunk(1, std::string(15'000, 'a'));
    ASSERT_TRUE(eventually([&] { return in_dir() == std::vector<std::string>{"a.bin.part"}; }));
    answerer.go_away();
    run(peer->close());
    EXPECT_TRUE(in_dir().empty()) << testing::PrintToString(in_dir());
}

TEST_F(SyncChannel, ExchangesClipboardTextsWhenTheExchangeIsOn) {
    ScopedEnv on("VELTORA_CLIPBOARD", "ON");  // only exactly "off" turns it off
    auto state = std::make_shared<SharedClipboard::State>();
    state->text = "there before";
    AttachOptions options;
    options.clipboard.open = [state](std::string&) { return std::make_unique<SharedClipboard>(state); };
    options.clipboard.between_passes = [] { std::this_thread::sleep_for(5ms); };
    connect(std::move(options));
    send(R"({"t":"clip","text":"from the viewer"})");
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(state->mutex);
        return state->written == std::vector<std::string>{"from the viewer"};
    }));
    {
        std::lock_guard lock(state->mutex);
        state->text = "copied on the host";
    }
    EXPECT_TRUE(answerer.events.wait_for(R"(text:sync:{"t":"clip","text":"copied on the host"})"))
        << testing::PrintToString(answerer.events.all());
    // Neither the text from before nor the viewer's own came to the viewer.
    for (const auto& event : answerer.events.all()) EXPECT_EQ(event.find("\"t\":\"clip\",\"text\":\"there"), std::string::npos);
    EXPECT_EQ(answerer.events.count(R"(text:sync:{"t":"clip","text":"from the viewer"})"), 0u);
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
    connect_with([&](const std::shared_ptr<webrtc::DataChannel>& channel) {
        session::ChannelContext context{channel,
                                        GetParam().role,
                                        1,
                                        session::outgoing_queue().first,
                                        {},
                                        {},
                                        {},
                                        release.subscribe(),
                                        veltor::one_shot<bool>().first,
                                        std::make_shared<std::atomic<bool>>(false)};
        EXPECT_EQ(handler->attach(std::move(context)), nullptr);
    });
    send(R"({"t":"fs","id":1,"name":"probe.txt","size":0})");
    send(R"({"t":"fe","id":1})");
    send(R"({"t":"fs","id":2,"name":"second.txt","size":0})");
    send(R"({"t":"fe","id":2})");
    if (GetParam().served) {
        EXPECT_TRUE(eventually([&] { return in_dir() == std::vector<std::string>{"probe.txt", "second.txt"}; }));
    } else {
        // A person served the same way has both files well within this time.
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(in_dir().empty()) << testing::PrintToString(in_dir());
        EXPECT_TRUE(answerer.events.all().size() == 1) << testing::PrintToString(answerer.events.all());
    }
}

agents::Role role(std::optional<std::string> cred, bool files) {
    agents::Role out;
    out.name = cred ? "bot" : "";
    out.cred = std::move(cred);
    out.scopes = agents::Scopes{true, true, files, false};
    return out;
}

INSTANTIATE_TEST_SUITE_P(Roles, SyncChannelFor,
                         ::testing::Values(RoleCase{"PersonWithFiles", role(std::nullopt, true), true},
                                           RoleCase{"PersonWithoutFiles", role(std::nullopt, false), false},
                                           RoleCase{"AgentWithFiles", role("cred-1", true), false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace veltor_agent::sync
