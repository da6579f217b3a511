#include "ctl/reply.hpp"

#include <cerrno>

#include "veltor/json.hpp"

namespace veltor_agent::ctl {

veltor::Error fail(std::string_view code, std::string message) {
    return veltor::Error(std::move(message)).with_code(std::string(code));
}

std::string os_error_text(const std::error_code& error) {
    if (error.category() != std::system_category() && error.category() != std::generic_category()) {
        return error.message();
    }
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

veltor::Error io_fail(const std::error_code& error) {
    std::string_view code = codes::kIo;
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        switch (error.value()) {
            case ENOENT: code = codes::kNotFound; break;
            case EACCES:
            case EPERM: code = codes::kPermission; break;
            case EEXIST: code = codes::kExists; break;
            default: break;
        }
    }
    return fail(code, os_error_text(error));
}

Json failure_json(const veltor::Error& failure) {
    return Json{{"ok", false}, {"code", failure.code()}, {"error", failure.full()}};
}

std::string serialize(const Json& value) {
    try {
        return veltor::json::dump_lossy(value);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace veltor_agent::ctl
