#include "commands/dispatch.hpp"

#include <boost/asio/post.hpp>

#include <string>

#include "veltor_agent/host/runtime.hpp"

namespace veltor_desktop::commands {
namespace {

std::vector<CommandSpec>& registry() {
    static std::vector<CommandSpec> commands;
    return commands;
}

}  // namespace

veltor::Error invalid_args(std::string_view command, const veltor::Error& why) {
    return veltor::Error("invalid arguments for command " + std::string(command) + ": " + why.full());
}

Registered::Registered(CommandSpec spec) { registry().push_back(std::move(spec)); }

const std::vector<CommandSpec>& registered_commands() { return registry(); }

void Dispatcher::invoke(std::string_view command, std::string_view args_json, Context& ctx, Respond reply) const {
    for (const CommandSpec& spec : commands_) {
        if (spec.name != command) continue;
        auto args = spec.decode(args_json);
        if (!args) return reply(args.error());
        if (spec.runs == Runs::Main) return spec.handler(*args, ctx, std::move(reply));
        boost::asio::post(ctx.runtime.executor(), [handler = spec.handler, args = std::move(args).value(), &ctx,
                                                   reply = std::move(reply)]() mutable {
            handler(args, ctx, std::move(reply));
        });
        return;
    }
    reply(veltor::Error("command " + std::string(command) + " not found"));
}

}  // namespace veltor_desktop::commands
