#include "sync/pump.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "thread_probe.hpp"

namespace veltor_agent::sync {
namespace {

using platform::webrtc::DataMessage;
using veltor_test::eventually;

DataMessage text(const std::string& s) { return DataMessage{{s.begin(), s.end()}, true}; }
DataMessage chunk(std::uint32_t id, std::size_t data_bytes) {
    DataMessage message{std::vector<std::uint8_t>(4 + data_bytes, 'x'), false};
    message.bytes[0] = message.bytes[1] = message.bytes[2] = 0;
    message.bytes[3] = static_cast<std::uint8_t>(id);
    return message;
}

// What the pump hands on, as short texts, with a gate that holds the handler.
class Recorder {
public:
    Pump::Handlers handlers() {
        return Pump::Handlers{
            [this](const DataMessage& message) {
                std::unique_lock lock(mutex_);
                char name[16] = {};
                ::pthread_getname_np(::pthread_self(), name, sizeof name);
                thread_ = name;
                seen_.push_back(message.text ? std::string(message.bytes.begin(), message.bytes.end())
                                             : "chunk " + std::to_string(message.bytes[3]) + " of " +
                                                   std::to_string(message.bytes.size() - 4));
                changed_.notify_all();
                changed_.wait(lock, [&] { return open_; });
            },
            [this](std::uint32_t id, const std::string& why) { note("overrun " + std::to_string(id) + ": " + why); },
            [this] { note("closed"); }};
    }
    void note(std::string event) {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    void hold() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void let_go() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= count; });
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::string thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
    std::string thread_;
    bool open_ = true;
};

TEST(Pump, HandsMessagesOnInOrderOnTheChannelsOwnThread) {
    Recorder recorder;
    std::vector<std::string> sent;
    {
        Pump pump(recorder.handlers(), 1 << 20);
        for (int i = 0; i < 200; ++i) {
            sent.push_back(std::to_string(i));
            pump.push(text(sent.back()));
        }
        ASSERT_TRUE(recorder.wait_for(200));
    }
    sent.push_back("closed");
    EXPECT_EQ(recorder.seen(), sent);
    EXPECT_EQ(recorder.thread(), "veltor-sync");
}

TEST(Pump, ChunksPastTheWindowFailTheirUploadOnceWhileTheHandlerIsBusy) {
    Recorder recorder;
    Pump pump(recorder.handlers(), 100);
    recorder.hold();
    pump.push(text("busy"));
    ASSERT_TRUE(recorder.wait_for(1));
    // None of these waits for the busy handler.
    pump.push(chunk(1, 56));  // 5 + 60 bytes wait
    pump.push(chunk(1, 56));  // would make 125: upload 1 fails
    pump.push(chunk(1, 56));  // its failure is already on its way
    pump.push(chunk(2, 6));   // 75: fits
    pump.push(text("after"));
    recorder.let_go();
    ASSERT_TRUE(recorder.wait_for(5));
    const std::string why = "writing fell more than 100 bytes behind the data received";
    EXPECT_EQ(recorder.seen(),
              (std::vector<std::string>{"busy", "chunk 1 of 56", "overrun 1: " + why, "chunk 2 of 6", "after"}));
    // Once the backlog is handled, upload 1's chunks are taken again (the
    // receiver ignores them, its upload being gone).
    pump.push(chunk(1, 56));
    ASSERT_TRUE(recorder.wait_for(6));
    EXPECT_EQ(recorder.seen().back(), "chunk 1 of 56");
}

TEST(Pump, ClosingDropsWhatWaitsAndEndsWithOneClose) {
    Recorder recorder;
    auto pump = std::make_unique<Pump>(recorder.handlers(), 1 << 20);
    recorder.hold();
    pump->push(text("in hand"));
    ASSERT_TRUE(recorder.wait_for(1));
    pump->push(text("waiting"));
    pump->close();
    pump->push(text("too late"));
    recorder.let_go();
    ASSERT_TRUE(recorder.wait_for(2));
    pump.reset();
    EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"in hand", "closed"}));
    EXPECT_TRUE(eventually([] { return veltor_test::threads_named("veltor-sync") == 0; }));
}

}  // namespace
}  // namespace veltor_agent::sync
