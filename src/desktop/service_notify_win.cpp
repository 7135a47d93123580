#include "desktop/service_notify.h"

namespace kc::desktop {

boost::asio::awaitable<void> feed_watchdog(std::function<void()> feed,
                                           std::chrono::milliseconds every, net::StopEvent& stop) {
    for (;;) {
        feed();
        const bool stopped = co_await stop.wait_for(every);
        if (stopped) break;
    }
}

// Windows has no systemd: nobody to tell.
std::unique_ptr<ServiceNotifier> ServiceNotifier::from_environment() { return nullptr; }

bool under_service_manager() { return false; }

}  // namespace kc::desktop
