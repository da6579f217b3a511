// open_received_folder: the folder where files sent from viewers land,
// created when missing and shown in the file manager.
#include "commands/command.hpp"
#include "host_settings.hpp"
#include "platform/open_folder.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_desktop::commands {
namespace {

void open_received_folder(const NoArgs&, Context&, Respond reply) {
    auto opened = veltor_desktop::open_received_folder(veltor_agent::sync::download_dir(), platform::open_in_file_manager);
    if (!opened.ok()) {
        reply(opened.error());
        return;
    }
    reply(Value(nullptr));
}

const Registered registered_open_received_folder{
    command<NoArgs>("open_received_folder", Runs::Main, kNoFields, open_received_folder)};

}  // namespace
}  // namespace veltor_desktop::commands
