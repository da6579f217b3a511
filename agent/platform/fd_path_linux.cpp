#include "platform/fd_path.hpp"

#include <unistd.h>

#include <array>
#include <string_view>

namespace veltor_agent::platform {

std::optional<std::string> opened_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    const std::string_view path(buffer.data(), static_cast<std::size_t>(n));
    if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)")) return std::nullopt;
    return std::string(path);
}

}  // namespace veltor_agent::platform
