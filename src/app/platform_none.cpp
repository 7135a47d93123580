#include "app/platform.h"

namespace kc::app {

void _register_autostart(RunMode) {}

void apply_display_settings() {}

}  // namespace kc::app
