// regenerate_password: a new access password, stored and in force at once;
// the host task restarts with it, which ends a running session.
#include "commands/command.hpp"
#include "state.hpp"
#include "veltor_agent/access/auth.hpp"

namespace veltor_desktop::commands {
namespace {

void regenerate_password(const NoArgs&, Context& ctx, Respond reply) {
    std::string password;
    {
        const std::lock_guard lock(ctx.state.inner_mutex);
        password = veltor_agent::auth::regenerate_password();
        ctx.state.inner.password = password;
        ctx.state.inner.start(ctx.state.id_in_use());
    }
    reply(Value(password));
}

const Registered registered_regenerate_password{
    command<NoArgs>("regenerate_password", Runs::Main, kNoFields, regenerate_password)};

}  // namespace
}  // namespace veltor_desktop::commands
