#include "desktop/startup.h"

#include <sys/resource.h>

namespace kc::desktop {

void _register_autostart(RunMode) {}

void apply_display_settings() {}

bool per_machine_install() { return false; }

bool per_user_agent_registered() { return false; }

void raise_descriptor_limit() {
    // Device probes all run at once; the soft limit (often 1024) is what a long target list
    // would exhaust, and with it the relay and local links.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace kc::desktop
