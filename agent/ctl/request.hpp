// One reassembled control request: its JSON value and the typed reading of
// its arguments. A key given twice takes its last value; a number counts only
// as a non-negative integer written without fraction or exponent that fits
// 64 bits; any other value of a key counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ctl/reply.hpp"

namespace veltor_agent::ctl {

class Request {
public:
    // The request's text as JSON; std::nullopt when it is not valid JSON
    // (invalid UTF-8 and trailing text included) or nests deeper than the
    // shared reader allows (64 levels, far beyond any request of ours).
    static std::optional<Request> parse(std::string_view text);

    // A value of the caller's making (tests, internal calls).
    explicit Request(Json value) : value_(std::move(value)) {}

    // "op" when it is a string, else "".
    std::string op() const;

    // The key's string (the empty string included), or the failure
    // "bad_request", "'{key}' is required".
    veltor::Result<std::string> s(std::string_view key) const;

    // The key's string when it is one.
    std::optional<std::string> text(std::string_view key) const;
    std::optional<std::uint64_t> uint(std::string_view key) const;
    std::optional<bool> flag(std::string_view key) const;
    // The key's value when it is an object.
    const Json* object(std::string_view key) const;

    const Json& value() const { return value_; }

private:
    const Json* member(std::string_view key) const;
    Json value_;
};

}  // namespace veltor_agent::ctl
