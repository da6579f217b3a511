// A still desktop over a whole X screen, for the viewer's benchmark of the
// way from a password to the first picture of a real screen: the benchmarks'
// wallpaper and windows of text, the editor among them. Prints "ready" once
// everything is drawn; ends when its X connection does.
//
//   DISPLAY=:N x_desktop
#include <cstdio>
#include <cstdlib>

#include "desktop_scene.hpp"

int main() {
    const char* display = std::getenv("DISPLAY");
    desktop_scene::Canvas canvas(display != nullptr ? display : "");
    if (!canvas.connected()) {
        std::fprintf(stderr, "x_desktop: cannot connect to the X display\n");
        return 1;
    }
    desktop_scene::DesktopScene desktop(canvas);
    // Where a person left the editor: over the middle of the screen.
    desktop.step(70);
    std::printf("ready\n");
    std::fflush(stdout);
    canvas.wait_until_closed();
    return 0;
}
