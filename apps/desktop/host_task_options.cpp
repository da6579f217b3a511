// The shipped program's host tasks run with the product's periods and its
// WebSocket connection.
#include "host_task_options.hpp"

namespace veltor_desktop {

veltor_agent::host::TaskOptions host_task_options() { return {}; }

}  // namespace veltor_desktop
