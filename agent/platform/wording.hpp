// Texts that name this system's own facilities. The messages around them are
// the same everywhere; what a person must do, or what the encoder is called,
// is the platform's to say.
#pragma once

#include <string_view>

namespace veltor_agent::platform::wording {

// The hardware encoder, in "hardware ({})" and "{} encode failed (...)".
extern const std::string_view kHardwareEncoder;

// What makes input injection available, in
// "input injection unavailable ({}): <the injector's error>".
extern const std::string_view kInputInjectionRemedy;

// The session's capture lacks the screen permission: the whole sentence,
// ending "then restart the agent.".
extern const std::string_view kScreenPermissionForSession;

// A screenshot lacks the screen permission: the whole sentence, ending
// "then restart Veltora.".
extern const std::string_view kScreenPermissionForScreenshot;

// Capture started but the system shows this process no screen: what follows
// "screen capture failed: ", ending "then restart".
extern const std::string_view kNoScreenShown;

}  // namespace veltor_agent::platform::wording
