// approval_answer {id, allow}: delivers the person's answer and closes the
// request's window, whether or not the request was still open.
#include "approvals.hpp"
#include "commands/command.hpp"

namespace veltor_desktop::commands {
namespace {

namespace json = veltor::json;

void approval_answer(const ApprovalAnswerArgs& args, Context& ctx, Respond reply) {
    (void)approvals().resolve(args.id, args.allow);
    ctx.shell.close_window(approval_label(args.id));
    reply(Value(nullptr));
}

const Registered registered_approval_answer{command<ApprovalAnswerArgs>(
    "approval_answer", Runs::Main,
    std::make_tuple(json::required("id", &ApprovalAnswerArgs::id), json::required("allow", &ApprovalAnswerArgs::allow)),
    approval_answer)};

}  // namespace
}  // namespace veltor_desktop::commands
