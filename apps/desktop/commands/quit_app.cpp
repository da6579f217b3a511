// quit_app: ends the process with exit code 0. The host task is not stopped
// first; its session ends with the process.
#include "commands/command.hpp"

namespace veltor_desktop::commands {
namespace {

void quit_app(const NoArgs&, Context& ctx, Respond reply) {
    ctx.shell.quit(0);
    reply(Value(nullptr));
}

const Registered registered_quit_app{command<NoArgs>("quit_app", Runs::Main, kNoFields, quit_app)};

}  // namespace
}  // namespace veltor_desktop::commands
