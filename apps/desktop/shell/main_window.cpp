#include "shell/main_window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "shell/icon.hpp"
#include "shell/web.hpp"
#include "veltor/log.hpp"

namespace veltor_desktop::shell {
namespace {

std::shared_ptr<spdlog::logger> logger() { return veltor::log::get("veltor_desktop::window"); }

// The web interface's session screen: the route of a live viewer session.
bool shows_session(const QUrl& url) { return url.path().startsWith(QStringLiteral("/session/")); }

}  // namespace

MainWindow::MainWindow(const WindowConfig& config, Web& web) : web_(web), layout_(new QVBoxLayout(this)) {
    setObjectName(QString::fromStdString(config.label));
    setWindowTitle(QString::fromStdString(config.title));
    setWindowIcon(app_icon());
    layout_->setContentsMargins(0, 0, 0, 0);
    setMinimumSize(config.min_width, config.min_height);
    resize(config.width, config.height);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), QSize(config.width, config.height));
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void MainWindow::build_view() {
    if (view_) return;
    auto* view = new QWebEngineView(this);
    view->setPage(new AppPage(web_, view));
    // Once the session screen is left while the window is hidden, the page
    // it kept has nothing left to do.
    connect(view, &QWebEngineView::urlChanged, this, [this] { release_view_if_idle(); });
    layout_->addWidget(view);
    setFocusProxy(view);
    view_ = view;
    view->load(web_.start_url());
    if (page_changed_) page_changed_(true);
}

void MainWindow::release_view_if_idle() {
    if (isVisible() || !view_ || shows_session(view_->url())) return;
    QWebEngineView* view = view_;
    view_ = nullptr;
    setFocusProxy(nullptr);
    layout_->removeWidget(view);
    view->hide();
    // Later, not now: this may run inside the page's own callback, and a
    // view destroyed there takes the engine down with it.
    view->deleteLater();
    logger()->debug("window \"main\" hidden; its page is released");
    if (page_changed_) page_changed_(false);
}

void MainWindow::showEvent(QShowEvent* event) {
    build_view();
    QWidget::showEvent(event);
}

void MainWindow::show_main() {
    show();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

void MainWindow::hide_to_tray() {
    hide();
    release_view_if_idle();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide_to_tray();
}

}  // namespace veltor_desktop::shell
