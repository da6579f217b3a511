#include "relay/peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <string_view>
#include <utility>

#include "relay/switchboard.hpp"
#include "veltor/log.hpp"

namespace veltor_relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// A read buffer larger than this is given back after its message: most peers
// send one large message (an offer or an answer) and then only small ones.
constexpr std::size_t kKeptReadBuffer = 8 * 1024;
}  // namespace

bool WarningQuota::take(Clock::time_point now) {
    if (last_written_ && now - *last_written_ < kInterval) {
        ++left_out_;
        return false;
    }
    last_written_ = now;
    return true;
}

Peer::Peer(Socket socket, Identity identity, const Limits& limits, ConnectionSlot slot,
           std::shared_ptr<Switchboard> switchboard, Clock::time_point join_by)
    : socket_(std::move(socket)),
      identity_(std::move(identity)),
      outbox_limit_(limits.outbox_bytes),
      slot_(std::move(slot)),
      switchboard_(std::move(switchboard)),
      wake_(socket_.get_executor()),
      join_timer_(socket_.get_executor(), join_by) {}

void Peer::start() {
    asio::co_spawn(socket_.get_executor(), read_loop(shared_from_this()), asio::detached);
    asio::co_spawn(socket_.get_executor(), write_loop(shared_from_this()), asio::detached);
    join_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (const auto self = weak.lock()) self->on_join_deadline();
    });
}

void Peer::on_join_deadline() {
    if (role == Role::host || role == Role::client || closing_) return;
    veltor::log::get("veltor_relay")->info("dropped {}: it neither registered nor connected in time", address());
    drop();
}

bool Peer::send(const veltor_proto::Signal& signal) {
    if (closing_ || ended_) return true;
    std::string text = veltor_proto::write(signal);
    // One message of any size may wait; more may not pass the limits together.
    if (outbox_bytes_ > 0 && (outbox_bytes_ + text.size() > outbox_limit_ || !slot_.outbox_fits(text.size()))) {
        return false;
    }
    outbox_bytes_ += text.size();
    slot_.hold_outbox(text.size());
    outbox_.push_back(std::move(text));
    wake_.cancel();
    return true;
}

void Peer::close() {
    closing_ = true;
    wake_.cancel();
}

void Peer::drop() {
    if (dropped_) return;
    closing_ = true;
    dropped_ = true;
    outbox_.clear();
    slot_.release_outbox(outbox_bytes_);
    outbox_bytes_ = 0;
    // Both loops wake with an error and end; the reader tells the switchboard.
    boost::system::error_code ignored;
    beast::get_lowest_layer(socket_).socket().close(ignored);
    wake_.cancel();
}

asio::awaitable<void> Peer::read_loop([[maybe_unused]] std::shared_ptr<Peer> self) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, size] = co_await socket_.async_read(buffer, kToken);
        if (ec) break;
        if (socket_.got_text()) {
            // A flat buffer is one contiguous block: the message is read in place.
            const auto data = buffer.cdata();
            switchboard_->on_text(*this, std::string_view(static_cast<const char*>(data.data()), data.size()));
        }
        buffer.consume(size);
        if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
    }
    ended_ = true;
    wake_.cancel();
    join_timer_.cancel();
    switchboard_->on_closed(*this);
}

asio::awaitable<void> Peer::write_loop([[maybe_unused]] std::shared_ptr<Peer> self) {
    while (!ended_ && !dropped_) {
        if (!outbox_.empty()) {
            const std::string text = std::move(outbox_.front());
            outbox_.pop_front();
            socket_.text(true);
            auto [ec, size] = co_await socket_.async_write(asio::buffer(text), kToken);
            if (dropped_) break;
            outbox_bytes_ -= text.size();
            slot_.release_outbox(text.size());
            if (ec) {
                closing_ = true;
                break;
            }
        } else if (closing_) {
            co_await socket_.async_close(websocket::close_code::normal, kToken);
            break;
        } else {
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(kToken);
        }
    }
    // Whatever is still queued goes now rather than with the peer.
    outbox_.clear();
    outbox_.shrink_to_fit();
    slot_.release_outbox(outbox_bytes_);
    outbox_bytes_ = 0;
}

}  // namespace veltor_relay
