// What an operation answers: a JSON object, or a failure with its code. The
// reply text keeps every object's keys in ascending byte order.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <system_error>

#include "ctl/codes.hpp"
#include "veltor/error.hpp"

namespace veltor_agent::ctl {

// nlohmann's default object is a std::map of std::string, whose order is the
// keys' byte order: every object written on the channel comes out sorted.
using Json = nlohmann::json;

// A failure with its code (codes.hpp) and its text for people.
veltor::Error fail(std::string_view code, std::string message);

// An operation's result: the success object without "ok" and "id", or the
// failure.
using Reply = veltor::Result<Json>;

// A system error as the channel words it: its description, then
// " (os error N)".
std::string os_error_text(const std::error_code& error);

// The failure for a file-system or process error: code "not_found",
// "permission", "exists" or "io" by the error's kind.
veltor::Error io_fail(const std::error_code& error);

// The reply object of a failure: {"code", "error", "ok": false}, the error
// text with its causes.
Json failure_json(const veltor::Error& failure);

// Compact UTF-8 text; text that is not valid UTF-8 has each bad byte
// replaced by U+FFFD. Empty when the value cannot be written at all.
std::string serialize(const Json& value);

}  // namespace veltor_agent::ctl
