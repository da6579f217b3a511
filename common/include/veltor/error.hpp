// Errors as values: a message with a chain of causes, and a result that holds
// either a value or such an error.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace veltor {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // The error's own message, without its causes ("{}" in log texts).
    const std::string& message() const { return message_; }

    // What kind of failure this is, for a caller that acts on the kind rather
    // than showing the text: a short name the failing module defines (such as
    // "NotSupported"), or empty when it names none. Texts are for people;
    // callers compare codes.
    const std::string& code() const { return code_; }

    // This error with `code` as its code.
    Error with_code(std::string code) const& {
        Error coded = *this;
        coded.code_ = std::move(code);
        return coded;
    }
    Error with_code(std::string code) && {
        code_ = std::move(code);
        return std::move(*this);
    }

    // The next error in the chain, or nullptr.
    const Error* cause() const { return cause_.get(); }

    // Wraps this error as the cause of a new one carrying `message`. The new
    // error keeps the code: it is the same failure, described further.
    Error context(std::string message) const& {
        Error outer(std::move(message));
        outer.code_ = code_;
        outer.cause_ = std::make_shared<const Error>(*this);
        return outer;
    }

    // The message followed by every cause, separated by ": " ("{:#}" in log texts).
    std::string full() const {
        std::string out = message_;
        for (const Error* c = cause(); c != nullptr; c = c->cause()) {
            out += ": ";
            out += c->message_;
        }
        return out;
    }

private:
    std::string message_;
    std::string code_;
    std::shared_ptr<const Error> cause_;
};

// Either a T or an error: an Error unless the module names a closed set of
// its own (the clipboard's faults). Kept deliberately small: enough to return
// failures from module boundaries without exceptions.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::make_shared<E>(std::move(error))) {}  // NOLINT

    bool ok() const { return error_ == nullptr; }
    explicit operator bool() const { return ok(); }
    const E& error() const { assert(!ok()); return *error_; }

private:
    std::shared_ptr<E> error_;
};

using Status = Result<void>;

}  // namespace veltor
