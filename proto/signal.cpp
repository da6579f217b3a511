#include "veltor_proto/signal.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltor_proto {
namespace {

using nlohmann::json;

// A field of a variant: its key, the member that holds it and whether a
// reader may leave it out (it then keeps the member's default).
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

// Tag and fields of each variant, the fields in their wire order. Required
// fields come before defaulted ones, which lets the array form omit a tail.
template <typename V>
struct Wire;

template <>
struct Wire<Register> {
    static constexpr std::string_view tag = "register";
    static constexpr auto fields = std::tuple{required("device_id", &Register::device_id),
                                              defaulted("public_key", &Register::public_key)};
};
template <>
struct Wire<RegisterChallenge> {
    static constexpr std::string_view tag = "register_challenge";
    static constexpr auto fields = std::tuple{required("nonce", &RegisterChallenge::nonce)};
};
template <>
struct Wire<RegisterProof> {
    static constexpr std::string_view tag = "register_proof";
    static constexpr auto fields = std::tuple{required("signature", &RegisterProof::signature)};
};
template <>
struct Wire<Registered> {
    static constexpr std::string_view tag = "registered";
    static constexpr std::tuple<> fields{};
};
template <>
struct Wire<Connect> {
    static constexpr std::string_view tag = "connect";
    static constexpr auto fields = std::tuple{required("device_id", &Connect::device_id),
                                              defaulted("origin", &Connect::origin)};
};
template <>
struct Wire<AuthRequired> {
    static constexpr std::string_view tag = "auth_required";
    static constexpr auto fields = std::tuple{required("nonce", &AuthRequired::nonce)};
};
template <>
struct Wire<Auth> {
    static constexpr std::string_view tag = "auth";
    static constexpr auto fields = std::tuple{required("proof", &Auth::proof), defaulted("cred", &Auth::cred),
                                              defaulted("headless", &Auth::headless)};
};
template <>
struct Wire<AwaitingApproval> {
    static constexpr std::string_view tag = "awaiting_approval";
    static constexpr std::tuple<> fields{};
};
template <>
struct Wire<Offer> {
    static constexpr std::string_view tag = "offer";
    static constexpr auto fields = std::tuple{required("sdp", &Offer::sdp)};
};
template <>
struct Wire<Answer> {
    static constexpr std::string_view tag = "answer";
    static constexpr auto fields = std::tuple{required("sdp", &Answer::sdp), defaulted("mac", &Answer::mac)};
};
template <>
struct Wire<Ice> {
    static constexpr std::string_view tag = "ice";
    static constexpr auto fields = std::tuple{required("candidate", &Ice::candidate)};
};
template <>
struct Wire<Error> {
    static constexpr std::string_view tag = "error";
    static constexpr auto fields = std::tuple{required("message", &Error::message)};
};
template <>
struct Wire<Bye> {
    static constexpr std::string_view tag = "bye";
    static constexpr std::tuple<> fields{};
};

template <typename F>
void for_each_field(const auto& fields, F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, fields);
}

constexpr std::size_t kVariants = std::variant_size_v<Signal>;

template <std::size_t... I>
constexpr std::array<std::string_view, kVariants> tags_of(std::index_sequence<I...>) {
    return {Wire<std::variant_alternative_t<I, Signal>>::tag...};
}
constexpr auto kTags = tags_of(std::make_index_sequence<kVariants>{});

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string valid_tags() {
    std::string out;
    for (std::string_view tag : kTags) {
        if (!out.empty()) out += ", ";
        out += quoted(tag);
    }
    return out;
}

veltor::Error wrong_type(std::string_view key, std::string_view expected, const json& value) {
    return veltor::Error("invalid type for " + quoted(key) + ": expected " + std::string(expected) + ", found " +
                         value.type_name());
}

template <typename T>
std::optional<veltor::Error> assign(T& out, std::string_view key, const json& value) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) return wrong_type(key, "a boolean", value);
        out = value.get<bool>();
    } else {
        if (!value.is_string()) return wrong_type(key, "a string", value);
        out = value.get_ref<const std::string&>();
    }
    return std::nullopt;
}

// The message's values, wherever they come from: an object's keys or the
// elements of the array form.
class Source {
public:
    static Source object(const json& object, const std::set<std::string, std::less<>>& repeated) {
        return Source(&object, nullptr, &repeated);
    }
    static Source array(const json& array) { return Source(nullptr, &array, nullptr); }

    // The value of the variant's field number `index`, nullptr when absent.
    const json* find(std::size_t index, std::string_view key) const {
        if (array_ != nullptr) {
            return index + 1 < array_->size() ? &(*array_)[index + 1] : nullptr;
        }
        const auto it = object_->find(key);
        return it == object_->end() ? nullptr : &*it;
    }

    bool repeated(std::string_view key) const { return repeated_ != nullptr && repeated_->contains(key); }

    std::size_t array_fields() const { return array_ == nullptr ? 0 : array_->size() - 1; }

private:
    Source(const json* object, const json* array, const std::set<std::string, std::less<>>* repeated)
        : object_(object), array_(array), repeated_(repeated) {}

    const json* object_;
    const json* array_;
    const std::set<std::string, std::less<>>* repeated_;
};

template <typename V>
veltor::Result<Signal> read_variant(const Source& source) {
    constexpr std::size_t kFields = std::tuple_size_v<std::remove_const_t<decltype(Wire<V>::fields)>>;
    if (source.array_fields() > kFields) {
        return veltor::Error("too many elements for " + quoted(Wire<V>::tag) + ": expected at most " +
                             std::to_string(kFields + 1));
    }
    V out{};
    std::optional<veltor::Error> failure;
    std::size_t index = 0;
    for_each_field(Wire<V>::fields, [&](const auto& field) {
        const std::size_t at = index++;
        if (failure) return;
        if (source.repeated(field.key)) {
            failure = veltor::Error("duplicate field " + quoted(field.key));
            return;
        }
        const json* value = source.find(at, field.key);
        if (value == nullptr) {
            if (field.required) failure = veltor::Error("missing field " + quoted(field.key));
            return;
        }
        failure = assign(out.*field.member, field.key, *value);
    });
    if (failure) return *failure;
    return Signal{std::move(out)};
}

template <std::size_t I = 0>
veltor::Result<Signal> read_tagged(std::string_view tag, const Source& source) {
    if constexpr (I == kVariants) {
        return veltor::Error("unknown variant " + quoted(tag) + ", expected one of " + valid_tags());
    } else {
        using V = std::variant_alternative_t<I, Signal>;
        if (tag == Wire<V>::tag) return read_variant<V>(source);
        return read_tagged<I + 1>(tag, source);
    }
}

veltor::Result<Signal> read_object(const json& object, const std::set<std::string, std::less<>>& repeated) {
    if (repeated.contains("type")) return veltor::Error("duplicate field \"type\"");
    const auto type = object.find("type");
    if (type == object.end()) return veltor::Error("missing field \"type\"");
    if (!type->is_string()) return wrong_type("type", "a string", *type);
    return read_tagged(type->get_ref<const std::string&>(), Source::object(object, repeated));
}

veltor::Result<Signal> read_array(const json& array) {
    if (array.empty()) return veltor::Error("missing tag: the array is empty");
    if (!array[0].is_string()) return wrong_type("type", "a string", array[0]);
    return read_tagged(array[0].get_ref<const std::string&>(), Source::array(array));
}

}  // namespace

std::string write(const Signal& signal) {
    return std::visit(
        [](const auto& message) {
            using V = std::decay_t<decltype(message)>;
            nlohmann::ordered_json object;
            object["type"] = Wire<V>::tag;
            for_each_field(Wire<V>::fields,
                           [&](const auto& field) { object[std::string(field.key)] = message.*field.member; });
            // Text that is not valid UTF-8 cannot be written as a JSON string;
            // each bad sequence becomes U+FFFD so that writing never fails.
            return object.dump(-1, ' ', false, json::error_handler_t::replace);
        },
        signal);
}

veltor::Result<Signal> read(std::string_view text) {
    // The JSON reader would skip a byte order mark; a frame holds only JSON.
    if (text.starts_with("\xEF\xBB\xBF")) return veltor::Error("unexpected byte order mark");

    // The reader keeps only the last of two equal keys, so repeats of the
    // top-level keys are noted while parsing.
    std::set<std::string, std::less<>> seen;
    std::set<std::string, std::less<>> repeated;
    const json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            std::string key = parsed.get<std::string>();
            if (!seen.insert(key).second) repeated.insert(std::move(key));
        }
        return true;
    };

    json value;
    try {
        value = json::parse(text, note_keys);
    } catch (const json::exception& e) {
        return veltor::Error(e.what());
    }
    if (value.is_object()) return read_object(value, repeated);
    if (value.is_array()) return read_array(value);
    return veltor::Error(std::string("invalid type: expected an object or an array, found ") + value.type_name());
}

std::string register_message(std::string_view device_id, std::string_view nonce) {
    std::string out = "veltor-register|";
    out += device_id;
    out += '|';
    out += nonce;
    return out;
}

}  // namespace veltor_proto
