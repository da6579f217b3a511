// request_screen_permission: whether screen capture is permitted, asking the
// system when it is not yet.
#include "commands/command.hpp"
#include "veltor_agent/session/pipeline.hpp"

namespace veltor_desktop::commands {
namespace {

void request_screen_permission(const NoArgs&, Context&, Respond reply) {
    reply(Value(veltor_agent::pipeline::request_screen_permission()));
}

const Registered registered_request_screen_permission{
    command<NoArgs>("request_screen_permission", Runs::Main, kNoFields, request_screen_permission)};

}  // namespace
}  // namespace veltor_desktop::commands
