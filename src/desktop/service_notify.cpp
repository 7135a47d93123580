#include "desktop/service_notify.h"

namespace kc::desktop {

boost::asio::awaitable<void> feed_watchdog(std::function<void()> feed,
                                           std::chrono::milliseconds every, net::StopEvent& stop) {
    // A plain loop: GCC 12 miscompiles a do-while whose condition awaits.
    for (;;) {
        feed();
        const bool stopped = co_await stop.wait_for(every);
        if (stopped) break;
    }
}

}  // namespace kc::desktop
