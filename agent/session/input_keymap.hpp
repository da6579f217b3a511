// Which key the host presses for a browser keyboard-event code, in the
// injector's own terms.
#pragma once

#include <optional>
#include <string_view>

#include "platform/input_injector.hpp"

namespace veltor_agent::input {

// The key of a browser keyboard-event code, or none for a code the host does
// not inject (such as "Insert" or "F13").
std::optional<platform::Key> keymap(std::string_view code);

}  // namespace veltor_agent::input
