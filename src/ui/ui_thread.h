// Handing work to the UI thread. Safe from any thread, also before the UI loop runs (the work
// then waits for it); the caller never waits, and work runs in the order it was posted.
#pragma once

#include <functional>

namespace kc::ui {

void post_to_ui(std::function<void()> fn);

}  // namespace kc::ui
