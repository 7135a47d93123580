// Steps of start-up that only mean something on Windows; elsewhere they return at once.
#pragma once

#include "app/run_mode.h"

namespace kc::app {

// Writes the autostart value for the packaged executable; failures are debug lines.
void _register_autostart(RunMode mode);

// Declares the process DPI-aware and sets its application user model id; failures ignored.
void apply_display_settings();

}  // namespace kc::app
