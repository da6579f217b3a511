// The shipped program never opens the web engine's DevTools port.
#include "devtools.hpp"

namespace veltor_desktop::devtools {

bool kept() { return false; }

}  // namespace veltor_desktop::devtools
