// How often the shell checks for updates while window "main" has no page.
#pragma once

#include <chrono>

namespace veltor_desktop {

// The page checks every 6 hours while it is open; the shell keeps that pace.
inline constexpr std::chrono::milliseconds kUpdateCheckPeriod = std::chrono::hours(6);

// The period this build uses. The shipped program's answer (the above) is
// linked from its own file, so that a test build can link a shorter one in
// its place.
std::chrono::milliseconds update_check_period();

}  // namespace veltor_desktop
