// agent_create {name, scopes, unattended, ttl}: enrols an agent and answers
// its connect string, which is shown once.
#include "agent_commands.hpp"
#include "commands/command.hpp"
#include "state.hpp"

namespace veltor_desktop::commands {
namespace {

namespace json = veltor::json;

void agent_create(const AgentCreateArgs& args, Context& ctx, Respond reply) {
    AppState& state = ctx.state;
    const EnrolTarget target{
        [&state] {
            const std::lock_guard lock(state.inner_mutex);
            return state.inner.server_url();
        },
        [&state] { return state.id_in_use(); },
    };
    auto code = create_agent(AgentRequest{args.name, args.scopes, args.unattended, args.ttl}, target);
    if (!code.ok()) {
        reply(code.error());
        return;
    }
    reply(Value(std::move(code).value()));
}

const Registered registered_agent_create{command<AgentCreateArgs>(
    "agent_create", Runs::Main,
    std::make_tuple(json::required("name", &AgentCreateArgs::name), json::required("scopes", &AgentCreateArgs::scopes),
                    json::required("unattended", &AgentCreateArgs::unattended),
                    json::defaulted("ttl", &AgentCreateArgs::ttl)),
    agent_create)};

}  // namespace
}  // namespace veltor_desktop::commands
