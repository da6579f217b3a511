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

std::string cut_for_audit(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    std::size_t i = 0;
    char32_t code = 0;
    while (i < text.size()) {
        if (chars == limit) return std::string(text.substr(0, i)) + "\xe2\x80\xa6";  // U+2026
        // Audit texts are made of request strings, which are valid UTF-8;
        // a stray byte counts as one character all the same.
        const std::size_t len = veltor::utf8::decode(text, i, &code);
        i += len == 0 ? 1 : len;
        ++chars;
    }
    return std::string(text);
}

void audit(const Ctx& ctx, std::string_view text) { activity::record("agent", ctx.role.name, cut_for_audit(text)); }

Fail background_failure() { return fail("io", "background task failed"); }

}  // namespace veltor_agent::ctl
