// Window "main": the web interface in the application's own page. Closing
// it only hides it; the tray, a second start and "Open Veltora" bring it back.
#pragma once

#include <QWebEngineView>

#include "context.hpp"

namespace veltor_desktop::shell {

class Web;

class MainWindow final : public QWebEngineView {
    Q_OBJECT
public:
    MainWindow(const WindowConfig& config, Web& web);

    // Shows, un-minimises and focuses the window, in that order.
    void show_main();

protected:
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace veltor_desktop::shell
