// Qt WebEngine opens an unauthenticated DevTools port when asked through its
// environment (QTWEBENGINE_REMOTE_DEBUGGING, or a remote-debugging switch in
// QTWEBENGINE_CHROMIUM_FLAGS) or through the arguments it passes on to
// Chromium (those after --webEngineArgs). Any local process reaching that
// port drives the pages and through them every command of the shell, an
// agent credential with "exec" among them. The shipped program removes all
// of these before the web engine starts; only the test builds, whose suites
// drive the pages over that port, keep them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltor_desktop::devtools {

// Whether this build honours the remote-debugging settings. The shipped
// program's answer (no) is linked from its own file, so that a test build
// can link its own in its place.
bool kept();

// Whether Chromium reads `arg` as a remote-debugging switch
// ("--remote-debugging-port=9222", "-remote-debugging-pipe", ...).
bool is_remote_debugging_switch(std::string_view arg);

// QTWEBENGINE_CHROMIUM_FLAGS without its remote-debugging switches. The
// value is split as Qt splits it (at blanks, double quotes grouping and
// vanishing); the other flags are kept as written.
std::string without_remote_debugging(std::string_view flags);

// Removes QTWEBENGINE_REMOTE_DEBUGGING, the remote-debugging switches of
// QTWEBENGINE_CHROMIUM_FLAGS and those among `args` (the arguments the web
// engine will see). Returns whether anything was removed. Changes the
// environment: call it before any other thread starts.
bool close_remote_debugging(std::vector<char*>& args);

}  // namespace veltor_desktop::devtools
