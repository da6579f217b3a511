// invoke_handler: matches a command name, decodes its arguments strictly and
// runs it.
#pragma once

#include <string_view>
#include <vector>

#include "commands/command.hpp"

namespace veltor_desktop::commands {

class Dispatcher {
public:
    // The shipped program's are registered_commands(); a test may swap a
    // row's handler.
    explicit Dispatcher(std::vector<CommandSpec> commands) : commands_(std::move(commands)) {}

    // `args_json` is the page's argument object as JSON text (empty counts as
    // {}). Names compare byte for byte. An unknown name or arguments that do
    // not decode reject the call before anything runs; the text names the
    // command (and the key). A command runs here, on the calling thread, or
    // as a task on the runtime, as its row says.
    void invoke(std::string_view command, std::string_view args_json, Context& ctx, Respond reply) const;

private:
    std::vector<CommandSpec> commands_;
};

}  // namespace veltor_desktop::commands
