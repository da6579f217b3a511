#include "ctl/reply.hpp"

#include <cerrno>

#include "veltor/json.hpp"

namespace veltor_agent::ctl {

Fail fail(std::string_view code, std::string message) { return Fail{std::string(code), std::move(message)}; }

std::string os_error_text(const std::error_code& error) {
    if (error.category() != std::system_category() && error.category() != std::generic_category()) {
        return error.message();
    }
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

Fail io_fail(const std::error_code& error) {
    std::string_view code = "io";
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        switch (error.value()) {
            case ENOENT: code = "not_found"; break;
            case EACCES:
            case EPERM: code = "permission"; break;
            case EEXIST: code = "exists"; break;
            default: break;
        }
    }
    return fail(code, os_error_text(error));
}

Json failure_json(const Fail& failure) {
    return Json{{"ok", false}, {"code", failure.code}, {"error", failure.message}};
}

std::string serialize(const Json& value) {
    try {
        return veltor::json::dump_lossy(value);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace veltor_agent::ctl
