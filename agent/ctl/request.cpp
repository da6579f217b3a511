#include "ctl/request.hpp"

#include "ctl/frames.hpp"
#include "veltor/json.hpp"

namespace veltor_agent::ctl {
std::optional<Request> Request::parse(std::string_view text) {
    const veltor::json::Options options{kMaxRequestBytes, veltor::json::kDefaultMaxDepth,
                                        veltor::json::Repeats::LastWins};
    auto parsed = veltor::json::parse(text, options);
    if (!parsed) return std::nullopt;
    return Request(std::move(*parsed).value());
}

const Json* Request::member(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    const auto found = value_.find(key);
    return found == value_.end() ? nullptr : &*found;
}

std::string Request::op() const { return text("op").value_or(""); }

veltor::Result<std::string> Request::s(std::string_view key) const {
    if (auto found = text(key)) return std::move(*found);
    return fail(codes::kBadRequest, "'" + std::string(key) + "' is required");
}

std::optional<std::string> Request::text(std::string_view key) const {
    const Json* found = member(key);
    if (found == nullptr) return std::nullopt;
    return veltor::json::get<std::string>(*found);
}

std::optional<std::uint64_t> Request::uint(std::string_view key) const {
    const Json* found = member(key);
    if (found == nullptr) return std::nullopt;
    return veltor::json::get<std::uint64_t>(*found);
}

std::optional<bool> Request::flag(std::string_view key) const {
    const Json* found = member(key);
    if (found == nullptr) return std::nullopt;
    return veltor::json::get<bool>(*found);
}

const Json* Request::object(std::string_view key) const {
    const Json* found = member(key);
    return found != nullptr && found->is_object() ? found : nullptr;
}

}  // namespace veltor_agent::ctl
