// The commands built so far. A new command is one file defining its handler
// and one line here.
#include "commands/command.hpp"

namespace veltor_desktop::commands {

void set_sharing(const SwitchArgs&, Context&, Reply);
void quit_app(const NoArgs&, Context&, Reply);

void install_all(Handlers& h) {
    h.set_sharing = set_sharing;
    h.quit_app = quit_app;
}

}  // namespace veltor_desktop::commands
