// veltora: the desktop application (tray, main window, host task).
#include "app.hpp"

int main(int argc, char** argv) { return veltor_desktop::run(argc, argv); }
