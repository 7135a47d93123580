// Steps of start-up that only mean something on Windows; elsewhere they return at once.
#pragma once

#include "base/run_mode.h"

namespace kc::app {

// Writes the autostart value for the packaged executable; failures are debug lines.
void _register_autostart(RunMode mode);

// Declares the process DPI-aware and sets its application user model id; failures ignored.
void apply_display_settings();

// Raises the soft limit of open descriptors to the hard limit (POSIX; Windows has no such limit
// on sockets).
void raise_descriptor_limit();

// Installs SIGINT/SIGTERM handling as early as possible: a signal received at any time asks
// the UI loop to quit once it runs.
void install_quit_signals();
// Connects the installed handling to the UI loop; call once the application object exists.
void watch_quit_signals();

}  // namespace kc::app
