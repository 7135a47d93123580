// Quitting on SIGINT/SIGTERM, or on a console close event on Windows.
#pragma once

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

}  // namespace kc::app
