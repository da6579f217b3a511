// The application context: the program's identity, its main window and the
// embedded web interface, fixed at build time.
#pragma once

#include <optional>
#include <string>

#include "assets.hpp"
#include "update/release.hpp"
#include "veltor/error.hpp"

namespace veltor_desktop {

struct WindowConfig {
    std::string label = "main";
    std::string title = "Veltora";
    int width = 1180;
    int height = 800;
    int min_width = 380;
    int min_height = 560;
};

struct AppContext {
    std::string product_name = "Veltora";
    std::string version = release::version();
    std::string identifier = "app.veltora.desktop";
    std::string description = "Veltora desktop app: hosts this device and views remote ones";
    WindowConfig main_window;
    assets::Table assets{assets::embedded()};
    // A development build loads the web interface from the development
    // server instead of the embedded files.
    std::optional<std::string> dev_url;
};

// Fails only when the embedded web interface lacks its page.
veltor::Result<AppContext> build_context();

}  // namespace veltor_desktop
