// agent_list: the stored agent credentials without their secrets.
#include "agent_commands.hpp"
#include "commands/command.hpp"

namespace veltor_desktop::commands {

void agent_list(const NoArgs&, Context&, Respond reply) {
    reply(Value(veltor_desktop::agent_list()));
}

}  // namespace veltor_desktop::commands
