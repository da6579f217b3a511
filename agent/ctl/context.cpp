#include "ctl/context.hpp"

#include "veltor/utf8.hpp"
#include "veltor_agent/activity.hpp"

namespace veltor_agent::ctl {

std::optional<Fail> need(const Ctx& ctx, std::string_view scope) {
    const agents::Scopes& held = ctx.role.scopes;
    const bool has = (scope == "view" && held.view) || (scope == "input" && held.input) ||
                     (scope == "files" && held.files) || (scope == "exec" && held.exec);
    if (has) return std::nullopt;
    return fail("scope", "this credential does not have the '" + std::string(scope) + "' scope");
}

std::string cut_for_audit(std::string_view text, std::size_t limit) { return activity::cut(text, limit); }

void audit(const Ctx& ctx, std::string_view text) { activity::record("agent", ctx.role.name, cut_for_audit(text)); }

Fail background_failure() { return fail("io", "background task failed"); }

}  // namespace veltor_agent::ctl
