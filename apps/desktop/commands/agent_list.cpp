// agent_list: the stored agent credentials without their secrets.
#include "agent_commands.hpp"
#include "commands/command.hpp"

namespace veltor_desktop::commands {
namespace {

void agent_list(const NoArgs&, Context&, Respond reply) {
    reply(Value(veltor_desktop::agent_list()));
}

const Registered registered_agent_list{command<NoArgs>("agent_list", Runs::Main, kNoFields, agent_list)};

}  // namespace
}  // namespace veltor_desktop::commands
