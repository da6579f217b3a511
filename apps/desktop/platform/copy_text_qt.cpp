#include <QClipboard>
#include <QGuiApplication>

#include "platform/copy_text.hpp"

namespace veltor_desktop::platform {

void copy_to_clipboard(const std::string& text) {
    // On X11 the text stays available for as long as the program runs, which
    // for the tray's process is as long as anyone could paste it.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(text));
}

}  // namespace veltor_desktop::platform
