// quit_app: ends the process with exit code 0. The host task is not stopped
// first; its session ends with the process.
#include "commands/command.hpp"

namespace veltor_desktop::commands {

void quit_app(const NoArgs&, Context& ctx, Respond reply) {
    ctx.shell.quit(0);
    reply(Value(nullptr));
}

}  // namespace veltor_desktop::commands
