// The shipped program checks for updates every 6 hours while its window has
// no page.
#include "update_period.hpp"

namespace veltor_desktop {

std::chrono::milliseconds update_check_period() { return kUpdateCheckPeriod; }

}  // namespace veltor_desktop
