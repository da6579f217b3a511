// Scheduling for the threads a key and its frame pass through (reading the
// input channel, injecting, capturing, encoding, sending). On a busy machine
// an ordinary thread waits its turn behind every other ready thread, and a
// frame that passes five threads pays that wait five times; media servers ask
// for real-time scheduling for their few short, periodic threads for the same
// reason.
#pragma once

#include <string>

namespace veltor_agent::platform::priority {

// What the process may ask for: the soft limits on real-time priority and on
// lowering its nice value (RLIMIT_RTPRIO, RLIMIT_NICE), and whether it holds
// the privilege that overrides both.
struct Allowance {
    long realtime_limit = 0;
    long nice_limit = 0;
    bool privileged = false;
};

// How a thread on the path is to run.
struct Plan {
    enum class Kind { RealTime, Nice, Unchanged };
    Kind kind = Kind::Unchanged;
    int value = 0;  // the real-time priority, or the nice value
};

// Round robin at a low real-time priority when allowed: above every ordinary
// thread, below sound servers (5 and up) and the kernel's interrupt threads.
// Else the lowest nice value down to -10 that the limit allows; else nothing.
Plan plan_for(const Allowance& allowance);

// The calling process's allowance.
Allowance current_allowance();

// Applies the plan to the calling thread, falling back from real time to the
// nice value when the kernel refuses (a container may refuse what the limits
// allow). Threads the caller starts afterwards inherit it. Returns what was
// applied (a thread already at or below the nice value keeps its own). Logs
// what the first call applied, once, at debug level.
Plan raise_this_thread();

// How a plan reads in the log.
std::string describe(const Plan& plan);

}  // namespace veltor_agent::platform::priority
