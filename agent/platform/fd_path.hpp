// Where an open descriptor really is: the path the system reports for it,
// after every link that was followed to open it.
#pragma once

#include <optional>
#include <string>

namespace veltor_agent::platform {

// std::nullopt when the system cannot tell (a descriptor that is not a file,
// a file removed since it was opened).
std::optional<std::string> opened_path(int fd);

}  // namespace veltor_agent::platform
