// What an operation answers: a JSON object, or a failure with its code. The
// reply text keeps every object's keys in ascending byte order.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace veltor_agent::ctl {

// nlohmann's default object is a std::map of std::string, whose order is the
// keys' byte order: every object written on the channel comes out sorted.
using Json = nlohmann::json;

struct Fail {
    std::string code;
    std::string message;
    bool operator==(const Fail&) const = default;
};

Fail fail(std::string_view code, std::string message);

// A value or a Fail.
template <typename T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Outcome(Fail failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    const Fail& failure() const& { return std::get<1>(v_); }
    Fail&& failure() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Fail> v_;
};

// An operation's result: the success object without "ok" and "id", or a Fail.
using Reply = Outcome<Json>;

// A system error as the channel words it: its description, then
// " (os error N)".
std::string os_error_text(const std::error_code& error);

// The Fail for a file-system or process error: code "not_found",
// "permission", "exists" or "io" by the error's kind.
Fail io_fail(const std::error_code& error);

// The reply object of a failure: {"code", "error", "ok": false}.
Json failure_json(const Fail& failure);

// Compact UTF-8 text; text that is not valid UTF-8 has each bad byte
// replaced by U+FFFD. Empty when the value cannot be written at all.
std::string serialize(const Json& value);

}  // namespace veltor_agent::ctl
