// The tray icon "main" with its menu, and the status thread that keeps the
// session status in its tooltip and menu current.
//
// A Linux tray (StatusNotifierItem) has no text beside the icon, so the
// session title goes where a Linux tray shows text: the tooltip, and a
// disabled line at the top of the menu that is shown only during a session.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <string>

#include "state.hpp"
#include "tray_text.hpp"

namespace veltor_desktop::shell {

class Tray final : public QObject {
    Q_OBJECT
public:
    // `show_main` and `quit` are the menu's "Open Veltora" and "Quit Veltora".
    Tray(AppState& state, const QIcon& icon, std::function<void()> show_main, std::function<void()> quit);

    // The check item as the state sets it, from any thread.
    std::shared_ptr<CheckItem> check_item();

    const std::string& base_tooltip() const { return base_tooltip_; }

    // Shows `status` (main thread).
    void show_status(const TrayStatus& status);

private:
    void on_menu(const QString& id);

    AppState& state_;
    std::function<void()> show_main_;
    std::function<void()> quit_;
    std::string base_tooltip_;
    QSystemTrayIcon icon_;
    QMenu menu_;
    QAction* status_ = nullptr;
    QAction* toggle_ = nullptr;
};

// Polls the host status every 700 ms and, only when it changed, has the
// tray show it on the main thread, waiting until it has. Lives as long as
// the process.
void start_status_loop(Tray& tray);

}  // namespace veltor_desktop::shell
