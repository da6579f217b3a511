// approval_info {id}: who asks in an open connection request, or null.
#include "approvals.hpp"
#include "commands/command.hpp"
#include "state.hpp"
#include "tray_text.hpp"
#include "veltor_agent/access/approval.hpp"

namespace veltor_desktop::commands {
namespace {

namespace json = veltor::json;

void approval_info(const ApprovalInfoArgs& args, Context& ctx, Respond reply) {
    reply(Value(approvals().info(args.id, veltor_agent::approval::kLimit,
                                 [&ctx] { return pretty_id(ctx.state.id_in_use()); })));
}

const Registered registered_approval_info{command<ApprovalInfoArgs>(
    "approval_info", Runs::Main,
    std::make_tuple(json::required("id", &ApprovalInfoArgs::id)),
    approval_info)};

}  // namespace
}  // namespace veltor_desktop::commands
