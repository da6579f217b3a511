#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "platform/clipboard.hpp"
#include "thread_probe.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_agent::sync {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardError;
using platform::ClipboardFault;
using platform::ClipboardResult;

// The host's clipboard as the exchange sees it, and the pause between passes
// held by the test: each step lets exactly one pass run.
struct Desk {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> text;  // nothing: the clipboard holds no text
    std::vector<std::string> written;
    std::optional<ClipboardError> write_error;
    int reads = 0;
    int permits = 0;
    int pauses = 0;  // passes finished
    std::vector<std::string> sent;
    bool refuse_sends = false;

    void pause() {
        std::unique_lock lock(mutex);
        ++pauses;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return permits > 0; });
        --permits;
    }
};

class FakeClipboard final : public platform::Clipboard {
public:
    explicit FakeClipboard(std::shared_ptr<Desk> desk) : desk_(std::move(desk)) {}

    ClipboardResult<std::string> read_text() override {
        std::lock_guard lock(desk_->mutex);
        ++desk_->reads;
        if (!desk_->text) return ClipboardError{ClipboardFault::NotAvailable, {}};
        return *desk_->text;
    }

    ClipboardResult<void> write_text(std::string text) override {
        std::lock_guard lock(desk_->mutex);
        if (desk_->write_error) return *desk_->write_error;
        desk_->written.push_back(text);
        desk_->text = std::move(text);
        return {};
    }

private:
    std::shared_ptr<Desk> desk_;
};

class Exchange : public ::testing::Test {
protected:
    ~Exchange() override {
        (void)release.set(true);
        step();
        EXPECT_TRUE(veltor_test::eventually([&] { return ended(); }));
    }

    // The thread has ended: it let go of the viewer's texts.
    bool ended() const { return in.closed(); }

    // Starts the exchange on a clipboard holding `first_text` and returns
    // once its first pass is over.
    void spawn(std::optional<std::string> first_text) {
        desk->text = std::move(first_text);
        ClipboardThreadOptions options;
        options.open = [desk = desk](std::string&) { return std::make_unique<FakeClipboard>(desk); };
        options.between_passes = [desk = desk] { desk->pause(); };
        ASSERT_TRUE(spawn_clipboard_thread(
            release.subscribe(), std::move(queue.second),
            [desk = desk](std::string text) {
                std::lock_guard lock(desk->mutex);
                desk->sent.push_back(std::move(text));
                return !desk->refuse_sends;
            },
            options));
        wait_for_pauses(1);
    }

    // Lets the next pass run and waits until it is over or the thread ended.
    void step() {
        int pauses = 0;
        {
            std::lock_guard lock(desk->mutex);
            pauses = desk->pauses;
            ++desk->permits;
        }
        desk->changed.notify_all();
        wait_for_pauses(pauses + 1);
    }

    void wait_for_pauses(int count) {
        EXPECT_TRUE(veltor_test::eventually([&] {
            std::lock_guard lock(desk->mutex);
            return desk->pauses >= count || ended();
        }));
    }

    bool push(std::string text) { return in.try_send(std::move(text)) == veltor::SendResult::Sent; }

    void host_copies(std::optional<std::string> text) {
        std::lock_guard lock(desk->mutex);
        desk->text = std::move(text);
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(desk->mutex);
        return desk->sent;
    }
    std::vector<std::string> written() {
        std::lock_guard lock(desk->mutex);
        return desk->written;
    }
    std::optional<std::string> clipboard() {
        std::lock_guard lock(desk->mutex);
        return desk->text;
    }

    std::shared_ptr<Desk> desk = std::make_shared<Desk>();
    veltor::OneShotSender<bool> release = veltor::one_shot<bool>().first;
    std::pair<veltor::Sender<std::string>, veltor::Receiver<std::string>> queue = veltor::channel<std::string>();
    veltor::Sender<std::string>& in = queue.first;
};

TEST_F(Exchange, SendsWhatIsCopiedOnTheHostAfterTheStartButNotWhatWasThere) {
    spawn("before the session");
    EXPECT_TRUE(sent().empty());
    host_copies("copied");
    step();
    step();
    EXPECT_EQ(sent(), (std::vector<std::string>{"copied"}));
}

TEST_F(Exchange, WritesViewerTextsInOrderAndSendsNoneBack) {
    spawn("start");
    push("one");
    push("two");
    push("three");
    step();
    step();
    EXPECT_EQ(written(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(clipboard(), "three");
    EXPECT_TRUE(sent().empty());
}

TEST_F(Exchange, AViewerTextOverwritesAHostCopyOfTheSamePassBeforeItIsRead) {
    spawn("start");
    host_copies("host");
    push("viewer");
    step();
    step();
    EXPECT_EQ(clipboard(), "viewer");
    EXPECT_TRUE(sent().empty());
}

TEST_F(Exchange, AViewerTextEqualToTheLastTextIsNotWritten) {
    spawn("same");
    host_copies(std::nullopt);  // say, a picture: never sent
    push("same");
    step();
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(clipboard(), std::nullopt);
    // A host text that went to the viewer comes back from it without being
    // written again.
    host_copies("host text");
    step();
    push("host text");
    step();
    EXPECT_EQ(sent(), (std::vector<std::string>{"host text"}));
    EXPECT_TRUE(written().empty());
}

TEST_F(Exchange, SendsHostTextsOfAtMostAMillionCharacters) {
    spawn("");
    host_copies(std::string(Receiver::kMaxClipChars, 'x') + "y");
    step();
    step();
    EXPECT_TRUE(sent().empty());
    const std::string at_limit = std::string(Receiver::kMaxClipChars - 1, 'x') + "🎉";
    host_copies(at_limit);
    step();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_TRUE(sent()[0] == at_limit);
}

TEST_F(Exchange, AViewerTextThatCannotBeWrittenIsDroppedAndTheLastTextStays) {
    spawn("start");
    {
        std::lock_guard lock(desk->mutex);
        desk->write_error = ClipboardError{ClipboardFault::Occupied, {}};
    }
    push("lost");
    step();
    EXPECT_TRUE(written().empty());
    // "lost" never became the last text, so the host copying it sends it.
    host_copies("lost");
    step();
    EXPECT_EQ(sent(), (std::vector<std::string>{"lost"}));
}

TEST_F(Exchange, EndsAtTheFirstPassAfterTheReleaseAndTouchesNothingMore) {
    spawn("start");
    (void)release.set(true);
    host_copies("after");
    push("after");
    step();
    EXPECT_TRUE(ended());
    EXPECT_FALSE(push("later"));
    std::lock_guard lock(desk->mutex);
    EXPECT_EQ(desk->reads, 2);  // the start and the first pass
    EXPECT_TRUE(desk->written.empty());
    EXPECT_TRUE(desk->sent.empty());
}

TEST_F(Exchange, EndsWhenTheViewerSideIsGone) {
    spawn("start");
    {
        std::lock_guard lock(desk->mutex);
        desk->refuse_sends = true;
    }
    host_copies("one");
    step();
    EXPECT_TRUE(ended());
    EXPECT_EQ(sent(), (std::vector<std::string>{"one"}));
}

TEST(ClipboardThread, WithoutAClipboardWarnsAndRefusesViewerTexts) {
    veltor_test::LogCapture log;
    auto [in, out] = veltor::channel<std::string>();
    auto [release, released] = veltor::one_shot<bool>();
    ClipboardThreadOptions options;
    options.open = [](std::string& error) -> std::unique_ptr<platform::Clipboard> {
        error = "The selected clipboard is not supported with the current system configuration.";
        return nullptr;
    };
    ASSERT_TRUE(spawn_clipboard_thread(released, std::move(out), [](std::string) { return true; }, options));
    EXPECT_TRUE(veltor_test::eventually([&] { return in.try_send("refused") == veltor::SendResult::Closed; }));
    EXPECT_TRUE(log.has("warning veltor_agent::sync: clipboard unavailable: The selected clipboard is not supported "
                        "with the current system configuration."))
        << log.text();
}

TEST(ClipboardThread, EndsWithinAPassOfTheReleaseByDefault) {
    auto [in, out] = veltor::channel<std::string>();
    auto [release, released] = veltor::one_shot<bool>();
    ClipboardThreadOptions options;
    auto desk = std::make_shared<Desk>();
    options.open = [desk](std::string&) { return std::make_unique<FakeClipboard>(desk); };
    ASSERT_TRUE(spawn_clipboard_thread(released, std::move(out), [](std::string) { return true; }, options));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into its first pause
    const auto start = std::chrono::steady_clock::now();
    (void)release.set(true);
    EXPECT_TRUE(veltor_test::eventually([&] { return in.closed(); }));
    // The pause between passes ends with the release instead of running out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kClipboardPass);
}

}  // namespace
}  // namespace veltor_agent::sync
