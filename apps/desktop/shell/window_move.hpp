// Moving a window by its page: an undecorated window has no title bar, so
// its page marks drag regions and asks the shell to start a move when the
// person presses on one.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>

class QWebEnginePage;
class QWidget;

namespace veltor_desktop::shell {

// One per page; watches the presses in the page's window so that a move
// asked for a moment after the press (the page answers asynchronously)
// still keeps the pointer where it grabbed the window.
class WindowMover final : public QObject {
    Q_OBJECT
public:
    explicit WindowMover(QWebEnginePage* page);
    ~WindowMover() override;

    // Moves the page's window with the pointer while its primary button,
    // pressed in that window, stays down: through the window manager when
    // it offers moves, otherwise by following the pointer until release.
    // Does nothing once the button is up again.
    void start();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window() const;
    void follow(QPoint pointer);

    QWebEnginePage* page_;
    QPointer<QWidget> pressed_in_;
    QPoint press_pointer_;
    QPoint press_window_;
    bool following_ = false;
};

}  // namespace veltor_desktop::shell
