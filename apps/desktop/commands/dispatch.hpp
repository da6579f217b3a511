// invoke_handler: matches a command name, decodes its arguments strictly and
// runs it.
#pragma once

#include <string_view>

#include "commands/command.hpp"

namespace veltor_desktop::commands {

class Dispatcher {
public:
    explicit Dispatcher(Handlers handlers) : handlers_(std::move(handlers)) {}

    // `args_json` is the page's argument object as JSON text (empty counts as
    // {}). Names compare byte for byte. An unknown name or arguments that do
    // not decode reject the call before anything runs; the text names the
    // command (and the key). Commands run here, on the calling thread, except
    // the update commands, which are posted to the runtime.
    void invoke(std::string_view command, std::string_view args_json, Context& ctx, Respond reply) const;

private:
    Handlers handlers_;
};

}  // namespace veltor_desktop::commands
