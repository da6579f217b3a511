// The wording for Linux with an X display: the screen and the keyboard are
// the X server's, reached through DISPLAY, and the hardware encoder's slot is
// served by an x264 compression session.
#include "wording.hpp"

namespace veltor_agent::platform::wording {

constinit const std::string_view kHardwareEncoder = "x264";

constinit const std::string_view kInputInjectionRemedy = "set DISPLAY to an X display with the XTEST extension";

constinit const std::string_view kScreenPermissionForSession =
    "Screen capture permission not granted. Let this user open the X display in DISPLAY (see XAUTHORITY), "
    "then restart the agent.";

constinit const std::string_view kScreenPermissionForScreenshot =
    "Screen capture permission is not granted to this process. Let this user open the X display in DISPLAY "
    "(see XAUTHORITY), then restart Veltora.";

constinit const std::string_view kNoScreenShown =
    "the X display shows no screen to this process. Screen capture reads the X display named by DISPLAY: "
    "check that it runs and that this user may open it, then restart";

}  // namespace veltor_agent::platform::wording
