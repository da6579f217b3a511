#include "commands/dispatch.hpp"

#include <boost/asio/post.hpp>

#include <array>
#include <string>
#include <tuple>

#include "veltor_agent/runtime.hpp"

namespace veltor_desktop::commands {
namespace {

namespace json = veltor::json;

enum class Runs { Main, Task };

// The fields of each argument record, in decoding order.
template <typename A>
struct Fields;

template <>
struct Fields<NoArgs> {};
template <>
struct Fields<SwitchArgs> {
    static constexpr auto value = std::make_tuple(json::required("on", &SwitchArgs::on));
};
template <>
struct Fields<AgentCreateArgs> {
    static constexpr auto value = std::make_tuple(
        json::required("name", &AgentCreateArgs::name), json::required("scopes", &AgentCreateArgs::scopes),
        json::required("unattended", &AgentCreateArgs::unattended), json::defaulted("ttl", &AgentCreateArgs::ttl));
};
template <>
struct Fields<AgentRevokeArgs> {
    static constexpr auto value = std::make_tuple(json::required("id", &AgentRevokeArgs::id));
};
template <>
struct Fields<ServerUrlArgs> {
    static constexpr auto value = std::make_tuple(json::required("url", &ServerUrlArgs::url));
};
template <>
struct Fields<PaneArgs> {
    static constexpr auto value = std::make_tuple(json::required("pane", &PaneArgs::pane));
};
template <>
struct Fields<ApprovalInfoArgs> {
    static constexpr auto value = std::make_tuple(json::required("id", &ApprovalInfoArgs::id));
};
template <>
struct Fields<ApprovalAnswerArgs> {
    static constexpr auto value = std::make_tuple(json::required("id", &ApprovalAnswerArgs::id),
                                                  json::required("allow", &ApprovalAnswerArgs::allow));
};

veltor::Error invalid_args(std::string_view command, const veltor::Error& why) {
    return veltor::Error("invalid arguments for command " + std::string(command) + ": " + why.full());
}

template <typename A>
veltor::Result<A> decode(std::string_view command, std::string_view args_json) {
    if constexpr (std::is_same_v<A, NoArgs>) {
        return NoArgs{};
    } else {
        if (args_json.empty()) args_json = "{}";
        auto doc = json::parse(args_json);
        if (!doc) return invalid_args(command, doc.error());
        auto args = json::read_record(*doc, Fields<A>::value);
        if (!args) return invalid_args(command, args.error());
        return std::move(args).value();
    }
}

struct Entry {
    std::string_view name;
    Runs runs;
    void (*run)(const Handlers&, std::string_view name, Runs runs, std::string_view args, Context&, Respond);
};

template <typename A, Handler<A> Handlers::*slot>
void run_command(const Handlers& handlers, std::string_view name, Runs runs, std::string_view args_json,
                 Context& ctx, Respond reply) {
    auto args = decode<A>(name, args_json);
    if (!args) return reply(args.error());
    const Handler<A>& handler = handlers.*slot;
    if (!handler) return reply(veltor::Error(std::string(name) + " is not available in this build yet"));
    if (runs == Runs::Main) return handler(*args, ctx, std::move(reply));
    boost::asio::post(ctx.runtime.executor(), [handler, args = std::move(args).value(), &ctx,
                                               reply = std::move(reply)]() mutable {
        handler(args, ctx, std::move(reply));
    });
}

template <typename A, Handler<A> Handlers::*slot>
constexpr Entry entry(std::string_view name, Runs runs = Runs::Main) {
    return Entry{name, runs, &run_command<A, slot>};
}

constexpr std::array kTable{
    entry<NoArgs, &Handlers::host_info>("host_info"),
    entry<NoArgs, &Handlers::agent_list>("agent_list"),
    entry<AgentCreateArgs, &Handlers::agent_create>("agent_create"),
    entry<AgentRevokeArgs, &Handlers::agent_revoke>("agent_revoke"),
    entry<SwitchArgs, &Handlers::set_sharing>("set_sharing"),
    entry<ServerUrlArgs, &Handlers::set_server_url>("set_server_url"),
    entry<NoArgs, &Handlers::regenerate_password>("regenerate_password"),
    entry<SwitchArgs, &Handlers::set_require_approval>("set_require_approval"),
    entry<SwitchArgs, &Handlers::set_autostart>("set_autostart"),
    entry<NoArgs, &Handlers::open_received_folder>("open_received_folder"),
    entry<PaneArgs, &Handlers::open_permission_settings>("open_permission_settings"),
    entry<NoArgs, &Handlers::request_screen_permission>("request_screen_permission"),
    entry<ApprovalInfoArgs, &Handlers::approval_info>("approval_info"),
    entry<ApprovalAnswerArgs, &Handlers::approval_answer>("approval_answer"),
    entry<NoArgs, &Handlers::update_check>("update_check", Runs::Task),
    entry<NoArgs, &Handlers::update_install>("update_install", Runs::Task),
    entry<NoArgs, &Handlers::quit_app>("quit_app"),
};

}  // namespace

void Dispatcher::invoke(std::string_view command, std::string_view args_json, Context& ctx, Respond reply) const {
    for (const Entry& e : kTable) {
        if (e.name == command) return e.run(handlers_, e.name, e.runs, args_json, ctx, std::move(reply));
    }
    reply(veltor::Error("command " + std::string(command) + " not found"));
}

}  // namespace veltor_desktop::commands
