// The desktop program from its entry to the running event loop.
#pragma once

namespace veltor_desktop {

// Starts the program and runs its event loop on the calling (main) thread;
// returns the process's exit code once the loop has ended.
int run(int argc, char** argv);

}  // namespace veltor_desktop
