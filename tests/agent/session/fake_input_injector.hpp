// An input injector that records what it is asked, for the suites of the
// input thread and of the "input" channel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/input_injector.hpp"
#include "veltor_agent/session/input.hpp"

namespace veltor_test {

// The UTF-8 text of `text`, as the records show typed text.
inline std::string utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// What the fake injector was asked, shared with the test; `finished` is set
// when the input thread drops the injector.
struct Recording {
    std::optional<veltor_agent::platform::DisplaySize> display = veltor_agent::platform::DisplaySize{1440, 900};
    // Operations whose record starts with one of these fail.
    std::set<std::string> failing;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ops;
    bool finished = false;

    veltor::Status add(const std::string& op) {
        {
            std::lock_guard lock(mutex);
            ops.push_back(op);
        }
        changed.notify_all();
        for (const auto& prefix : failing) {
            if (op.starts_with(prefix)) return veltor::Error("refused " + op);
        }
        return {};
    }

    template <typename Pred>
    bool wait_for(Pred pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), pred);
    }

    std::vector<std::string> wait_finished() {
        EXPECT_TRUE(wait_for([this] { return finished; })) << "the input thread did not end";
        std::lock_guard lock(mutex);
        return ops;
    }
};

inline std::string key_name(const veltor_agent::platform::Key& key) {
    if (const auto* vk = std::get_if<veltor_agent::platform::VirtualKey>(&key)) return "vk" + std::to_string(vk->code);
    return std::string("'") + std::get<char>(key) + "'";
}

class FakeInjector final : public veltor_agent::platform::InputInjector {
public:
    explicit FakeInjector(std::shared_ptr<Recording> rec) : rec_(std::move(rec)) {}
    ~FakeInjector() override {
        {
            std::lock_guard lock(rec_->mutex);
            rec_->finished = true;
        }
        rec_->changed.notify_all();
    }
    FakeInjector(const FakeInjector&) = delete;
    FakeInjector& operator=(const FakeInjector&) = delete;

    std::optional<veltor_agent::platform::DisplaySize> display_size() override { return rec_->display; }
    veltor::Status move_pointer(std::int32_t x, std::int32_t y) override {
        return rec_->add("move " + std::to_string(x) + " " + std::to_string(y));
    }
    veltor::Status button(veltor_agent::platform::MouseButton b, bool down) override {
        static const char* const kNames[] = {"left", "middle", "right"};
        return rec_->add(std::string("button ") + kNames[static_cast<int>(b)] + (down ? " down" : " up"));
    }
    veltor::Status scroll(veltor_agent::platform::ScrollAxis axis, std::int32_t steps) override {
        return rec_->add(std::string(axis == veltor_agent::platform::ScrollAxis::Vertical ? "scroll v " : "scroll h ") + std::to_string(steps));
    }
    veltor::Status key(const veltor_agent::platform::Key& k, bool down) override { return rec_->add("key " + key_name(k) + (down ? " down" : " up")); }
    veltor::Status type_text(std::u32string_view text) override { return rec_->add("type " + utf8(text)); }

private:
    std::shared_ptr<Recording> rec_;
};

inline veltor_agent::input::InjectorFactory fake_factory(const std::shared_ptr<Recording>& rec) {
    return [rec]() -> veltor::Result<std::unique_ptr<veltor_agent::platform::InputInjector>> {
        return std::unique_ptr<veltor_agent::platform::InputInjector>(std::make_unique<FakeInjector>(rec));
    };
}

}  // namespace veltor_test
