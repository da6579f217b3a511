// Read-only bytes that threads share without copying them: a vector's, or
// memory that another object lends (a shared-memory segment, a buffer that is
// reused once every holder has let go), kept alive while any copy exists.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace veltor {

class SharedBytes {
public:
    SharedBytes() = default;
    // Takes the vector over.
    SharedBytes(std::vector<std::uint8_t> bytes) {  // NOLINT(google-explicit-constructor): a vector is bytes
        auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        bytes_ = std::span<const std::uint8_t>(*owned);
        owner_ = std::move(owned);
    }
    // Borrows `bytes`, which stay valid as long as `owner` lives.
    SharedBytes(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner)
        : bytes_(bytes), owner_(std::move(owner)) {}

    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    const std::uint8_t* begin() const { return bytes_.data(); }
    const std::uint8_t* end() const { return bytes_.data() + bytes_.size(); }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    std::span<const std::uint8_t> span() const { return bytes_; }
    operator std::span<const std::uint8_t>() const { return bytes_; }  // NOLINT(google-explicit-constructor)

    // The first `count` bytes (all of them when there are fewer), sharing the owner.
    SharedBytes first(std::size_t count) const {
        return SharedBytes(bytes_.first(std::min(count, bytes_.size())), owner_);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::shared_ptr<const void> owner_;
};

}  // namespace veltor
