#include "shell/window_move.hpp"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

namespace veltor_desktop::shell {

WindowMover::WindowMover(QWebEnginePage* page) : QObject(page), page_(page) {
    // The web view delivers the pointer to widgets of its own making, so the
    // presses are watched application-wide and kept for this page's window.
    qApp->installEventFilter(this);
}

WindowMover::~WindowMover() {
    if (qApp) qApp->removeEventFilter(this);
}

QWidget* WindowMover::window() const {
    QWebEngineView* view = QWebEngineView::forPage(page_);
    return view ? view->window() : nullptr;
}

void WindowMover::start() {
    QWidget* target = window();
    if (!target || pressed_in_ != target || !(QGuiApplication::mouseButtons() & Qt::LeftButton)) return;
    if (QWindow* native = target->windowHandle(); native && native->startSystemMove()) {
        // The window manager has the pointer now and reports no release to us.
        pressed_in_ = nullptr;
        return;
    }
    following_ = true;
    // The pointer may have moved while the page was asking.
    follow(QCursor::pos());
}

void WindowMover::follow(QPoint pointer) {
    if (QWidget* target = window()) target->move(press_window_ + (pointer - press_pointer_));
}

bool WindowMover::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) {
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    QWidget* target = window();
    if (!widget || !target || widget->window() != target) return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint pointer = mouse->globalPosition().toPoint();
    if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
        pressed_in_ = target;
        press_pointer_ = pointer;
        press_window_ = target->pos();
        following_ = false;
    } else if (type == QEvent::MouseMove && following_) {
        follow(pointer);
    } else if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
        pressed_in_ = nullptr;
        following_ = false;
    }
    // The page still sees every event: a drag region may also be clicked.
    return false;
}

}  // namespace veltor_desktop::shell
