// The one strict JSON reader of the project, and the one lossy writer.
//
// Every text we read from a peer, a server or a state file goes through
// `parse`, which bounds what a document may cost before any of it is built:
// its size and its nesting depth. Records and tagged unions are then read
// through field tables: a key, the member it fills and whether it may be left
// out. A field table reads integers only when they are written without
// fraction or exponent and fit the member's type, skips keys it does not name
// and, where the document was parsed to notice them, refuses a field given
// twice.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "veltor/error.hpp"

namespace veltor::json {

using Value = nlohmann::json;

// Far above any message of ours (an SDP offer is a few kilobytes), and small
// enough that a hostile text costs little: a document costs at most a small
// multiple of its size in memory.
inline constexpr std::size_t kDefaultMaxBytes = std::size_t{1} << 20;
// No message or file of ours nests more than four levels; a text of a
// million "[" is refused after 64 bytes instead of being built.
inline constexpr std::size_t kDefaultMaxDepth = 64;

// What a key given twice in one object means.
enum class Repeats {
    // The last one counts.
    LastWins,
    // A field table refuses a field of the top-level object given twice; a
    // key that no table reads may repeat.
    RefuseFields,
    // Any key given twice in any object refuses the whole text.
    RefuseAll,
};

struct Options {
    std::size_t max_bytes = kDefaultMaxBytes;
    std::size_t max_depth = kDefaultMaxDepth;
    Repeats repeats = Repeats::RefuseFields;
    // Skip one leading UTF-8 byte order mark instead of refusing the text.
    bool byte_order_mark = false;
    // Whether an error may quote the text: the token at a syntax error, a
    // repeated key. Off for files that hold secrets, whose errors reach logs
    // and the user's screen.
    bool quote_text = true;
};

// A parsed text: its value and, when asked for, the keys that its top-level
// object gives more than once.
class Document {
public:
    const Value& value() const& { return value_; }
    Value&& value() && { return std::move(value_); }
    bool repeated(std::string_view key) const;

private:
    friend Result<Document> parse(std::string_view text, const Options& options);
    Value value_;
    std::vector<std::string> repeated_;
};

// Reads one JSON value filling the whole text (white space around it
// allowed). Refused before anything is built: a text over `max_bytes`, one
// nesting containers deeper than `max_depth`, one holding a NUL byte and,
// unless allowed, one starting with a byte order mark. Refused while reading:
// invalid JSON, invalid UTF-8, a number beyond the double range, text after
// the value, and repeated keys under Repeats::RefuseAll.
Result<Document> parse(std::string_view text, const Options& options = {});

// Compact JSON; a string that is not valid UTF-8 has each bad sequence
// replaced by U+FFFD, so writing never fails.
template <typename J>
std::string dump_lossy(const J& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// ---- Typed values ----------------------------------------------------------

// How a member type is read from a JSON value: `read` fills `out` and gives
// true, or gives false when the value does not fit (`out` may then hold part
// of it); `expected` describes what would have fitted.
template <typename T>
struct Decoder;

template <>
struct Decoder<std::string> {
    static std::string expected() { return "a string"; }
    static bool read(const Value& v, std::string& out) {
        if (!v.is_string()) return false;
        out = v.get_ref<const std::string&>();
        return true;
    }
};

template <>
struct Decoder<bool> {
    static std::string expected() { return "a boolean"; }
    static bool read(const Value& v, bool& out) {
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
    }
};

// Any JSON number; integers are converted once, straight to the target type.
template <std::floating_point T>
struct Decoder<T> {
    static std::string expected() { return "a number"; }
    static bool read(const Value& v, T& out) {
        if (v.is_number_unsigned()) {
            out = static_cast<T>(v.get<std::uint64_t>());
        } else if (v.is_number_integer()) {
            out = static_cast<T>(v.get<std::int64_t>());
        } else if (v.is_number_float()) {
            out = nearest(v.get<double>());
        } else {
            return false;
        }
        return true;
    }

private:
    static T nearest(double d) {
        if constexpr (std::is_same_v<T, float>) {
            // Converting a double beyond the float range is undefined; from
            // halfway between the largest float and the next power of two on,
            // rounding to nearest gives infinity.
            constexpr double kOverflow = double{std::numeric_limits<float>::max()} + 0x1p103;
            constexpr float kInfinity = std::numeric_limits<float>::infinity();
            if (std::abs(d) >= kOverflow) return d > 0 ? kInfinity : -kInfinity;
        }
        return static_cast<T>(d);
    }
};

// An integer written without fraction or exponent, within T's range. An
// unsigned type refuses any minus sign, "-0" included.
template <std::integral T>
    requires(!std::is_same_v<T, bool>)
struct Decoder<T> {
    static std::string expected() {
        return "an integer from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
               std::to_string(std::numeric_limits<T>::max());
    }
    static bool read(const Value& v, T& out) {
        if (v.is_number_unsigned()) {
            const std::uint64_t n = v.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
            out = static_cast<T>(n);
            return true;
        }
        if constexpr (std::is_signed_v<T>) {
            if (v.is_number_integer()) {
                const std::int64_t n = v.get<std::int64_t>();
                if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return false;
                out = static_cast<T>(n);
                return true;
            }
        }
        return false;
    }
};

// Null, or a T.
template <typename T>
struct Decoder<std::optional<T>> {
    static std::string expected() { return Decoder<T>::expected() + " or null"; }
    static bool read(const Value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return Decoder<T>::read(v, out.emplace());
    }
};

// An array whose every element is a T.
template <typename T>
struct Decoder<std::vector<T>> {
    static std::string expected() { return "an array, each element " + Decoder<T>::expected(); }
    static bool read(const Value& v, std::vector<T>& out) {
        if (!v.is_array()) return false;
        out.clear();
        out.reserve(v.size());
        for (const Value& item : v) {
            if (!Decoder<T>::read(item, out.emplace_back())) return false;
        }
        return true;
    }
};

// Any value, kept as it is (a nested object or array read later, or never).
template <>
struct Decoder<Value> {
    static std::string expected() { return "any value"; }
    static bool read(const Value& v, Value& out) {
        out = v;
        return true;
    }
};

// The value as a T, or nothing when it is none.
template <typename T>
std::optional<T> get(const Value& v) {
    T out{};
    if (!Decoder<T>::read(v, out)) return std::nullopt;
    return out;
}

// The refusal of a value that is not the wanted T: names the key, what was
// expected and what was found (a number is shown, other values only by type).
Error wrong_type(std::string_view key, std::string_view expected, const Value& found);

// ---- Field tables ----------------------------------------------------------

// A field of a record V: its key, the member it fills and whether a text may
// leave it out (the member then keeps its default).
template <typename V, typename T>
struct Field {
    std::string_view key;
    T V::*member;
    bool required;
};

template <typename V, typename T>
constexpr Field<V, T> required(std::string_view key, T V::*member) {
    return {key, member, true};
}

template <typename V, typename T>
constexpr Field<V, T> defaulted(std::string_view key, T V::*member) {
    return {key, member, false};
}

// One alternative of a tagged union: its tag and its fields in wire order.
// Required fields come before defaulted ones, so the array form can leave
// out a tail.
template <typename V, typename... Fs>
struct Shape {
    using Type = V;
    std::string_view tag;
    std::tuple<Fs...> fields;
};

template <typename V, typename... T>
constexpr Shape<V, Field<V, T>...> shape(std::string_view tag, Field<V, T>... fields) {
    return {tag, std::tuple<Field<V, T>...>{fields...}};
}

template <typename V>
constexpr Shape<V> shape(std::string_view tag) {
    return {tag, {}};
}

namespace detail {

std::string quoted(std::string_view text);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error not_a(std::string_view expected, const Value& found);
Error too_many_elements(std::string_view tag, std::size_t at_most);
Error unknown_tag(std::string_view tag, const std::vector<std::string_view>& valid);

// Where a record's values come from: an object's keys, or the elements after
// the tag of the array form.
class Source {
public:
    static Source object(const Value& object, const Document* doc) { return Source(&object, nullptr, doc); }
    static Source array(const Value& array) { return Source(nullptr, &array, nullptr); }

    // The value of field number `index` named `key`, or nullptr when absent.
    const Value* find(std::size_t index, std::string_view key) const {
        if (array_ != nullptr) return index + 1 < array_->size() ? &(*array_)[index + 1] : nullptr;
        const auto it = object_->find(key);
        return it == object_->end() ? nullptr : &*it;
    }
    bool repeated(std::string_view key) const { return doc_ != nullptr && doc_->repeated(key); }
    std::size_t array_fields() const { return array_ == nullptr ? 0 : array_->size() - 1; }

private:
    Source(const Value* object, const Value* array, const Document* doc) : object_(object), array_(array), doc_(doc) {}
    const Value* object_;
    const Value* array_;
    const Document* doc_;
};

template <typename V, typename Fields>
Result<V> fill(const Source& source, const Fields& fields) {
    V out{};
    std::optional<Error> failure;
    std::size_t index = 0;
    const auto read_field = [&](const auto& field) {
        const std::size_t at = index++;
        if (failure) return;
        if (source.repeated(field.key)) {
            failure = duplicate_field(field.key);
            return;
        }
        const Value* value = source.find(at, field.key);
        if (value == nullptr) {
            if (field.required) failure = missing_field(field.key);
            return;
        }
        using Member = std::remove_cvref_t<decltype(out.*field.member)>;
        if (!Decoder<Member>::read(*value, out.*field.member)) {
            failure = wrong_type(field.key, Decoder<Member>::expected(), *value);
        }
    };
    std::apply([&](const auto&... field) { (read_field(field), ...); }, fields);
    if (failure) return *failure;
    return out;
}

template <typename Out, typename S>
Result<Out> read_shape(const S& shape, const Source& source) {
    constexpr std::size_t kFields = std::tuple_size_v<decltype(shape.fields)>;
    if (source.array_fields() > kFields) return too_many_elements(shape.tag, kFields + 1);
    auto record = fill<typename S::Type>(source, shape.fields);
    if (!record) return record.error();
    return Out{std::move(*record)};
}

template <typename Out, typename... S>
Result<Out> read_alternative(std::string_view tag, const Source& source, const std::tuple<S...>& shapes) {
    std::optional<Result<Out>> found;
    const auto try_shape = [&](const auto& shape) {
        if (!found && shape.tag == tag) found.emplace(read_shape<Out>(shape, source));
    };
    std::apply([&](const auto&... shape) { (try_shape(shape), ...); }, shapes);
    if (found) return std::move(*found);
    std::vector<std::string_view> valid;
    std::apply([&](const auto&... shape) { (valid.push_back(shape.tag), ...); }, shapes);
    return unknown_tag(tag, valid);
}

}  // namespace detail

// Reads the record V from a JSON object with the given fields. With the
// document itself, a field that its top-level object repeats is refused
// (under Repeats::RefuseFields).
template <typename V, typename... T>
Result<V> read_record(const Value& object, const std::tuple<Field<V, T>...>& fields) {
    if (!object.is_object()) return detail::not_a("an object", object);
    return detail::fill<V>(detail::Source::object(object, nullptr), fields);
}

template <typename V, typename... T>
Result<V> read_record(const Document& doc, const std::tuple<Field<V, T>...>& fields) {
    if (!doc.value().is_object()) return detail::not_a("an object", doc.value());
    return detail::fill<V>(detail::Source::object(doc.value(), &doc), fields);
}

// Reads a tagged union: an object whose key `tag_key` (anywhere among its
// keys) names one of `shapes`, or the array form [tag, field, field...].
// The tag compares byte for byte. The result is an Out made from the
// alternative read (a std::variant, or a type wrapping one).
template <typename Out, typename... S>
Result<Out> read_tagged(const Document& doc, std::string_view tag_key, const std::tuple<S...>& shapes) {
    const Value& value = doc.value();
    if (value.is_array()) {
        if (value.empty()) return Error("missing tag: the array is empty");
        if (!value[0].is_string()) return wrong_type(tag_key, "a string", value[0]);
        return detail::read_alternative<Out>(value[0].get_ref<const std::string&>(), detail::Source::array(value),
                                             shapes);
    }
    if (!value.is_object()) return detail::not_a("an object or an array", value);
    if (doc.repeated(tag_key)) return detail::duplicate_field(tag_key);
    const auto tag = value.find(tag_key);
    if (tag == value.end()) return detail::missing_field(tag_key);
    if (!tag->is_string()) return wrong_type(tag_key, "a string", *tag);
    return detail::read_alternative<Out>(tag->get_ref<const std::string&>(), detail::Source::object(value, &doc),
                                         shapes);
}

}  // namespace veltor::json
