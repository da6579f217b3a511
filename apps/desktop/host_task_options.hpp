// What the shell's host tasks run with.
#pragma once

#include "veltor_agent/host/host.hpp"

namespace veltor_desktop {

// The host task's periods and signalling connection in this build. The
// shipped program's answer (the product's own) is linked from its own file,
// so that a test build can link one in its place that lets a suite hold a
// task's end.
veltor_agent::host::TaskOptions host_task_options();

}  // namespace veltor_desktop
