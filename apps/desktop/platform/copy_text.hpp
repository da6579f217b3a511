// Copying text for the person at the device.
#pragma once

#include <string>

namespace veltor_desktop::platform {

// Replaces the clipboard's content with `text` as plain text. Failures (no
// clipboard) are silent: the tray's copy items simply do nothing then.
// Main thread only.
void copy_to_clipboard(const std::string& text);

}  // namespace veltor_desktop::platform
