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

namespace veltor_relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
}

Peer::Peer(Socket socket, std::string ip, std::string address, std::shared_ptr<Switchboard> switchboard)
    : socket_(std::move(socket)),
      ip_(std::move(ip)),
      address_(std::move(address)),
      switchboard_(std::move(switchboard)),
      wake_(socket_.get_executor()) {}

void Peer::start() {
    asio::co_spawn(socket_.get_executor(), read_loop(shared_from_this()), asio::detached);
    asio::co_spawn(socket_.get_executor(), write_loop(shared_from_this()), asio::detached);
}

void Peer::send(const veltor_proto::Signal& signal) {
    if (closing_ || ended_) return;
    outbox_.push_back(veltor_proto::write(signal));
    wake_.cancel();
}

void Peer::close() {
    closing_ = true;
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
    }
    ended_ = true;
    wake_.cancel();
    switchboard_->on_closed(*this);
}

asio::awaitable<void> Peer::write_loop([[maybe_unused]] std::shared_ptr<Peer> self) {
    while (!ended_) {
        if (!outbox_.empty()) {
            const std::string text = std::move(outbox_.front());
            outbox_.pop_front();
            socket_.text(true);
            auto [ec, size] = co_await socket_.async_write(asio::buffer(text), kToken);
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
}

}  // namespace veltor_relay
