// The application's mark, drawn rather than shipped as a file: the window
// and tray icon.
#pragma once

#include <QIcon>
#include <QImage>

namespace veltor_desktop::shell {

// A 32 × 32 RGBA image: a rounded square with a diagonal indigo-to-cyan
// gradient holding a white monitor outline with a pointer arrow and a stand.
QImage app_icon_image();
QIcon app_icon();

}  // namespace veltor_desktop::shell
