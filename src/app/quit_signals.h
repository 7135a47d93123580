// Quitting on SIGINT/SIGTERM, or on a console close event on Windows.
#pragma once

#include <functional>

namespace kc::app {

// Installs SIGINT/SIGTERM handling as early as possible. Until the UI loop watches, a signal
// ends the blocking calls under way (the release check, its download) and is remembered, so
// start-up can leave at once; afterwards it asks the UI loop to quit.
void install_quit_signals();
// Connects the installed handling to the UI loop; call once the application object exists.
void watch_quit_signals();
// Whether a quit signal came before the UI loop watched (once the blocking calls have ended).
bool quit_requested();
// Ends the early watch (idempotent); `watch_quit_signals` does it, and every way out of start-up
// must, before the process ends.
void end_early_watch();

// A second start on the same data folder tells the running agent, which shows it (Windows: through
// the running agent's quit window; elsewhere the second start says so on its terminal only).
void tell_running_agent();
// What the running agent does when told (on the UI thread); set once its tray exists.
void on_second_start(std::function<void()> shown);

}  // namespace kc::app
