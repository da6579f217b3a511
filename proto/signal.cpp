#include "veltor_proto/signal.hpp"

#include <nlohmann/json.hpp>

#include <tuple>
#include <type_traits>
#include <utility>

#include "veltor/json.hpp"

namespace veltor_proto {
namespace {

using veltor::json::defaulted;
using veltor::json::required;
using veltor::json::shape;

// Tag and fields of each variant, in the variant's order and the fields in
// their wire order.
constexpr auto kShapes = std::tuple{
    shape("register", required("device_id", &Register::device_id), defaulted("public_key", &Register::public_key)),
    shape("register_challenge", required("nonce", &RegisterChallenge::nonce)),
    shape("register_proof", required("signature", &RegisterProof::signature)),
    shape<Registered>("registered"),
    shape("connect", required("device_id", &Connect::device_id), defaulted("origin", &Connect::origin)),
    shape("auth_required", required("nonce", &AuthRequired::nonce)),
    shape("auth", required("proof", &Auth::proof), defaulted("cred", &Auth::cred),
          defaulted("headless", &Auth::headless)),
    shape<AwaitingApproval>("awaiting_approval"),
    shape("offer", required("sdp", &Offer::sdp)),
    shape("answer", required("sdp", &Answer::sdp), defaulted("mac", &Answer::mac)),
    shape("ice", required("candidate", &Ice::candidate)),
    shape("error", required("message", &Error::message)),
    shape<Bye>("bye"),
};

static_assert(std::tuple_size_v<decltype(kShapes)> == std::variant_size_v<Signal>, "one shape per variant");

// The position of V in Signal, which is also the position of its shape.
template <typename V, std::size_t I = 0>
constexpr std::size_t index_of() {
    if constexpr (std::is_same_v<V, std::variant_alternative_t<I, Signal>>) {
        return I;
    } else {
        return index_of<V, I + 1>();
    }
}

}  // namespace

std::string write(const Signal& signal) {
    return std::visit(
        [](const auto& message) {
            using V = std::decay_t<decltype(message)>;
            const auto& message_shape = std::get<index_of<V>()>(kShapes);
            nlohmann::ordered_json object;
            object["type"] = message_shape.tag;
            std::apply([&](const auto&... field) { ((object[std::string(field.key)] = message.*field.member), ...); },
                       message_shape.fields);
            return veltor::json::dump_lossy(object);
        },
        signal);
}

veltor::Result<Signal> read(std::string_view text) {
    auto doc = veltor::json::parse(text);
    if (!doc) return doc.error();
    return veltor::json::read_tagged<Signal>(*doc, "type", kShapes);
}

std::string too_many_attempts(long long seconds) {
    return std::string(kTooManyAttempts) + std::to_string(seconds) + "s";
}

std::string register_message(std::string_view device_id, std::string_view nonce) {
    std::string out = "veltor-register|";
    out += device_id;
    out += '|';
    out += nonce;
    return out;
}

}  // namespace veltor_proto
