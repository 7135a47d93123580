// Handing work to the UI thread. Safe from any thread, also before the UI loop runs (the work
// then waits for it); the caller never waits, and work runs in the order it was posted.
#pragma once

#include <functional>

namespace kc::app {

void post_to_ui(std::function<void()> fn);

// Installs SIGINT/SIGTERM handling as early as possible: a signal received at any time asks
// the UI loop to quit once it runs.
void install_quit_signals();
// Connects the installed handling to the UI loop; call once the application object exists.
void watch_quit_signals();

}  // namespace kc::app
