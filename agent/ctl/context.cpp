#include "ctl/context.hpp"

#include "veltor_agent/activity.hpp"

namespace veltor_agent::ctl {

std::optional<Fail> need(const Ctx& ctx, std::string_view scope) {
    const agents::Scopes& held = ctx.role.scopes;
    const bool has = (scope == "view" && held.view) || (scope == "input" && held.input) ||
                     (scope == "files" && held.files) || (scope == "exec" && held.exec);
    if (has) return std::nullopt;
    return fail("scope", "this credential does not have the '" + std::string(scope) + "' scope");
}

void audit(const Ctx& ctx, std::string_view text) { activity::record("agent", ctx.role.name, text); }

void audit_refusal(const Ctx& ctx, std::string_view text, std::string_view reason) {
    activity::record_refusal("agent", ctx.role.name, text, reason);
}

Fail background_failure() { return fail("io", "background task failed"); }

}  // namespace veltor_agent::ctl
