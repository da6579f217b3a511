// Counts the relay's open connections per source address and in all.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace veltor_relay {

// The text that names a source: its address, with an IPv4 address that
// reached an IPv6 socket written in its IPv4 form, so that one machine has
// one text whatever socket it came through. Hosts file lock-outs, denials and
// activity records under it, and the approval prompt shows it.
std::string source_of(const boost::asio::ip::address& address);

class ConnectionLimits;

// One admitted connection; the count goes down when it is destroyed.
class ConnectionSlot {
public:
    ConnectionSlot(std::shared_ptr<ConnectionLimits> limits, std::string source);
    ~ConnectionSlot();
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    std::shared_ptr<ConnectionLimits> limits_;
    std::string source_;
};

// Used on the relay's one thread only.
class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
public:
    ConnectionLimits(std::size_t per_source, std::size_t total);

    // A slot for one more connection from `source`, or nothing when the
    // source or the relay holds as many as it may. Refusals are logged, at
    // most once a second.
    std::optional<ConnectionSlot> admit(const std::string& source);

    std::size_t open() const { return total_open_; }

private:
    friend class ConnectionSlot;
    void release(const std::string& source);
    void note_refusal(const std::string& source, bool source_full);

    std::size_t per_source_;
    std::size_t total_;
    std::size_t total_open_ = 0;
    std::map<std::string, std::size_t, std::less<>> open_;
    std::chrono::steady_clock::time_point last_report_{};
    std::size_t unreported_ = 0;
};

}  // namespace veltor_relay
