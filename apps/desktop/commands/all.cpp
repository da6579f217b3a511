// The commands built so far. A new command is one file defining its handler
// and one line here.
#include "commands/command.hpp"

namespace veltor_desktop::commands {

void host_info(const NoArgs&, Context&, Respond);
void agent_list(const NoArgs&, Context&, Respond);
void agent_create(const AgentCreateArgs&, Context&, Respond);
void agent_revoke(const AgentRevokeArgs&, Context&, Respond);
void set_sharing(const SwitchArgs&, Context&, Respond);
void set_server_url(const ServerUrlArgs&, Context&, Respond);
void regenerate_password(const NoArgs&, Context&, Respond);
void set_require_approval(const SwitchArgs&, Context&, Respond);
void set_autostart(const SwitchArgs&, Context&, Respond);
void open_received_folder(const NoArgs&, Context&, Respond);
void open_permission_settings(const PaneArgs&, Context&, Respond);
void request_screen_permission(const NoArgs&, Context&, Respond);
void approval_info(const ApprovalInfoArgs&, Context&, Respond);
void approval_answer(const ApprovalAnswerArgs&, Context&, Respond);
void quit_app(const NoArgs&, Context&, Respond);
void update_check(const NoArgs&, Context&, Respond);
void update_install(const NoArgs&, Context&, Respond);

void install_all(Handlers& h) {
    h.host_info = host_info;
    h.agent_list = agent_list;
    h.agent_create = agent_create;
    h.agent_revoke = agent_revoke;
    h.set_sharing = set_sharing;
    h.set_server_url = set_server_url;
    h.regenerate_password = regenerate_password;
    h.set_require_approval = set_require_approval;
    h.set_autostart = set_autostart;
    h.open_received_folder = open_received_folder;
    h.open_permission_settings = open_permission_settings;
    h.request_screen_permission = request_screen_permission;
    h.approval_info = approval_info;
    h.approval_answer = approval_answer;
    h.quit_app = quit_app;
    h.update_check = update_check;
    h.update_install = update_install;
}

}  // namespace veltor_desktop::commands
