#include "shell/main_window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

#include "shell/icon.hpp"
#include "shell/web.hpp"

namespace veltor_desktop::shell {

MainWindow::MainWindow(const WindowConfig& config, Web& web) {
    setObjectName(QString::fromStdString(config.label));
    setWindowTitle(QString::fromStdString(config.title));
    setWindowIcon(app_icon());
    setPage(new AppPage(web, this));
    setMinimumSize(config.min_width, config.min_height);
    resize(config.width, config.height);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), QSize(config.width, config.height));
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    load(web.start_url());
}

void MainWindow::show_main() {
    show();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

}  // namespace veltor_desktop::shell
