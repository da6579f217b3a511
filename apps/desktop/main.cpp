// veltora: the desktop application (tray, main window, host task).
#include "app.hpp"
#include "veltor_agent/host/runtime.hpp"

int main(int argc, char** argv) {
    // The allocator is set up for sessions before any thread starts.
    veltor_agent::prepare_host_process();
    return veltor_desktop::run(argc, argv);
}
