// What "exec" and "spawn" share: turning a request into a command to start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/context.hpp"
#include "veltor_agent/platform/process.hpp"

namespace veltor_agent::ctl {

struct Prepared {
    std::string program;
    bool search_path = false;
    std::vector<std::string> args;  // the leading arguments, then the command text
    std::string cwd;
    std::vector<std::string> env;  // the child's whole environment
    std::string command;           // as the request holds it
};

// Checks "command" (required, not blank, not refused by the safety filter,
// which is recorded), picks the shell by "shell", resolves "cwd" and builds
// the environment from the host's, the fixed non-interactive variables and
// "env". Blocks on the file system (the record, the shell and cwd checks).
veltor::Result<Prepared> prepare(const Ctx& ctx, const Request& request);

// "timeout_s": 120 when absent or not a non-negative integer, 0 counts as 1,
// at most 3600.
std::uint64_t timeout_seconds(const Request& request);

// The Command that starts `prepared` with the given standard streams.
platform::process::Command command_for(const Prepared& prepared, platform::process::Stdio in,
                                       platform::process::Stdio out, platform::process::Stdio err);

}  // namespace veltor_agent::ctl
