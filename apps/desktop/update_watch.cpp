#include "update_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <utility>

#include "update/config.hpp"
#include "update/update.hpp"
#include "veltor/log.hpp"

namespace veltor_desktop {
namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> logger() { return veltor::log::get("veltor_desktop::update"); }

}  // namespace

struct UpdateWatch::Shared {
    asio::any_io_executor executor;
    std::chrono::milliseconds period;
    Check check;

    std::mutex mutex;
    bool stopped = false;                // under mutex: the watch is gone
    std::uint64_t round = 0;             // under mutex: the current stretch without a page
    bool watching = false;               // under mutex
    std::optional<std::string> offer;    // under mutex

    bool still(std::uint64_t mine) {
        std::lock_guard lock(mutex);
        return !stopped && watching && round == mine;
    }
};

UpdateWatch::UpdateWatch(asio::any_io_executor executor, std::chrono::milliseconds period, Check check)
    : shared_(std::make_shared<Shared>()) {
    shared_->executor = std::move(executor);
    shared_->period = period;
    shared_->check = std::move(check);
}

UpdateWatch::~UpdateWatch() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
}

void UpdateWatch::page_gone() {
    std::uint64_t round = 0;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->watching) return;
        shared_->watching = true;
        round = ++shared_->round;
    }
    // Each stretch without a page runs one loop; a loop whose stretch has
    // ended leaves at its next wake-up instead of being cancelled.
    auto watch = [](std::shared_ptr<Shared> shared, std::uint64_t mine) -> asio::awaitable<void> {
        for (;;) {
            asio::steady_timer timer(co_await asio::this_coro::executor, shared->period);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!shared->still(mine)) co_return;
            auto found = co_await shared->check();
            if (!found) {
                logger()->warn("update check while the window is closed failed: {}", found.error().full());
                continue;
            }
            std::lock_guard lock(shared->mutex);
            if (shared->round == mine) shared->offer = std::move(*found);
        }
    };
    asio::co_spawn(asio::make_strand(shared_->executor), watch(shared_, round), asio::detached);
}

void UpdateWatch::page_opened() {
    std::lock_guard lock(shared_->mutex);
    shared_->watching = false;
}

std::optional<std::string> UpdateWatch::take_offer() {
    std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->offer, std::nullopt);
}

UpdateWatch::Check UpdateWatch::configured_check() {
    return []() -> asio::awaitable<veltor::Result<std::optional<std::string>>> {
        // In the frame: the updater refers to the settings while it runs.
        const update::Settings settings = update::configured_settings();
        auto offer = co_await update::update_check(settings);
        if (!offer) co_return offer.error();
        if (!*offer) co_return std::optional<std::string>();
        co_return std::optional<std::string>(update::to_json(**offer));
    };
}

}  // namespace veltor_desktop
