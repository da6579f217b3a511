// agent_revoke {id}: removes the credentials with this id or name; the host
// ends a running session of that agent at its next credential check.
#include "agent_commands.hpp"
#include "commands/command.hpp"

namespace veltor_desktop::commands {
namespace {

namespace json = veltor::json;

void agent_revoke(const AgentRevokeArgs& args, Context&, Respond reply) {
    auto revoked = revoke_agent(args.id);
    if (!revoked.ok()) {
        reply(revoked.error());
        return;
    }
    reply(Value(nullptr));
}

const Registered registered_agent_revoke{command<AgentRevokeArgs>(
    "agent_revoke", Runs::Main,
    std::make_tuple(json::required("id", &AgentRevokeArgs::id)),
    agent_revoke)};

}  // namespace
}  // namespace veltor_desktop::commands
