#include "ctl/commands.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "veltor/utf8.hpp"

extern char** environ;

namespace veltor_agent::ctl {

namespace asio = boost::asio;

void Capture::add(std::span<const char> bytes) {
    total_ += bytes.size();
    const std::size_t to_head = std::min(bytes.size(), kHeadBytes - head_.size());
    head_.append(bytes.data(), to_head);
    bytes = bytes.subspan(to_head);
    if (bytes.size() >= kTailBytes) {
        tail_.assign(bytes.data() + bytes.size() - kTailBytes, kTailBytes);
        tail_start_ = 0;
        return;
    }
    // Fill the ring, then overwrite its oldest bytes.
    const std::size_t to_fill = std::min(bytes.size(), kTailBytes - tail_.size());
    tail_.append(bytes.data(), to_fill);
    bytes = bytes.subspan(to_fill);
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kTailBytes - tail_start_);
        std::memcpy(tail_.data() + tail_start_, bytes.data(), n);
        tail_start_ = (tail_start_ + n) % kTailBytes;
        bytes = bytes.subspan(n);
    }
}

std::string Capture::tail_bytes() const { return tail_.substr(tail_start_) + tail_.substr(0, tail_start_); }

Capture::Rendered Capture::render() const {
    const std::uint64_t kept = head_.size() + tail_.size();
    if (kept < total_) {
        return {veltor::utf8::lossy(head_) + "\n[... " + std::to_string(total_ - kept) + " bytes omitted ...]\n" +
                    veltor::utf8::lossy(tail_bytes()),
                true};
    }
    return {veltor::utf8::lossy(head_ + tail_bytes()), false};
}

ReadersDone::ReadersDone(asio::any_io_executor executor, int readers)
    : remaining_(readers), wake_(std::move(executor)) {}

void ReadersDone::one_done() {
    if (--remaining_ == 0) wake_.cancel();
}

asio::awaitable<void> ReadersDone::wait(std::chrono::steady_clock::duration limit) {
    if (remaining_ <= 0) co_return;
    wake_.expires_after(limit);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> drain(asio::posix::stream_descriptor stream, std::shared_ptr<Capture> capture,
                            std::shared_ptr<ReadersDone> done) {
    std::vector<char> buffer(16384);
    for (;;) {
        auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (n > 0) capture->add(std::span<const char>(buffer.data(), n));
        if (error) break;
    }
    done->one_done();
}

RunningChild::RunningChild(asio::any_io_executor executor, platform::process::Child child)
    : pid_(child.pid), pidfd_(std::move(executor), child.pidfd.release()), streams_(std::move(child)) {}

RunningChild::~RunningChild() {
    if (reaped_) return;
    platform::process::kill_tree(pid_, pidfd_.native_handle());
    std::optional<platform::process::ExitStatus> ignored;
    (void)platform::process::reap(pidfd_.native_handle(), /*wait=*/true, ignored);
}

asio::awaitable<std::error_code> RunningChild::wait(std::optional<platform::process::ExitStatus>& status) {
    for (;;) {
        if (auto error = platform::process::reap(pidfd_.native_handle(), /*wait=*/false, status)) co_return error;
        if (status) {
            reaped_ = true;
            co_return std::error_code();
        }
        auto [error] = co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
        if (error) co_return std::error_code(error.value(), std::system_category());
    }
}

void RunningChild::kill_tree() {
    if (!reaped_) platform::process::kill_tree(pid_, pidfd_.native_handle());
}

std::vector<std::string> host_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
    return out;
}

}  // namespace veltor_agent::ctl
