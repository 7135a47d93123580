// Quitting on SIGINT/SIGTERM, or on a console close event on Windows.
#pragma once

namespace kc::app {

// Installs SIGINT/SIGTERM handling as early as possible: a signal received at any time asks
// the UI loop to quit once it runs.
void install_quit_signals();
// Connects the installed handling to the UI loop; call once the application object exists.
void watch_quit_signals();

}  // namespace kc::app
