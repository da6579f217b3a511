#include "ctl/context.hpp"

#include "veltor_agent/access/activity.hpp"

namespace veltor_agent::ctl {

std::optional<veltor::Error> need(const Ctx& ctx, std::string_view scope) {
    const agents::Scopes& held = ctx.role.scopes;
    const bool has = (scope == "view" && held.view) || (scope == "input" && held.input) ||
                     (scope == "files" && held.files) || (scope == "exec" && held.exec);
    if (has) return std::nullopt;
    return fail(codes::kScope, "this credential does not have the '" + std::string(scope) + "' scope");
}

void audit(const Ctx& ctx, std::string_view text) { activity::record("agent", ctx.role.name, text); }

void audit_refusal(const Ctx& ctx, std::string_view text, std::string_view reason) {
    activity::record_refusal("agent", ctx.role.name, text, reason);
}

void audit_write(const Ctx& ctx, std::string_view path, std::uint64_t offset) {
    activity::record_write(ctx.role.name, path, offset);
}

veltor::Error background_failure() { return fail(codes::kIo, "background task failed"); }

}  // namespace veltor_agent::ctl
