// Window "main": the web interface in the application's own page. Closing
// it only hides it; the tray, a second start and "Open Veltora" bring it back.
//
// Hidden in the tray, the window keeps no web page: the page and its
// renderer process hold most of the application's memory, and a hidden
// dashboard has nobody to show its polls to. The page is built again when
// the window is shown. A viewer session is the exception: it lives in the
// page, so its page stays until the session screen is left.
#pragma once

#include <QPointer>
#include <QWebEngineView>
#include <QWidget>

#include <functional>

#include "context.hpp"

class QVBoxLayout;

namespace veltor_desktop::shell {

class Web;

class MainWindow final : public QWidget {
    Q_OBJECT
public:
    MainWindow(const WindowConfig& config, Web& web);

    // Shows, un-minimises and focuses the window, in that order.
    void show_main();
    // Hides the window to the tray and lets its page go.
    void hide_to_tray();
    // Told true when the window builds its page, false when it lets it go.
    void on_page(std::function<void(bool)> changed) { page_changed_ = std::move(changed); }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void build_view();
    // Releases the page when the window is hidden and shows no session.
    void release_view_if_idle();

    Web& web_;
    QVBoxLayout* layout_;
    QPointer<QWebEngineView> view_;
    std::function<void(bool)> page_changed_;
};

}  // namespace veltor_desktop::shell
