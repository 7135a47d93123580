// What the agent tells systemd when it runs as a service of type notify: ready, its one-line
// status, that its loop still turns (the watchdog), that it is stopping. All of it only when
// systemd asked for it (NOTIFY_SOCKET set); elsewhere every call does nothing.
#pragma once

#include "net/loop.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kc::desktop {

class ServiceNotifier {
  public:
    // From this process's environment: nothing unless NOTIFY_SOCKET names a socket.
    static std::unique_ptr<ServiceNotifier> from_environment();
    virtual ~ServiceNotifier() = default;

    // One notification ("READY=1", "STATUS=…", "WATCHDOG=1", "STOPPING=1"); false if it could
    // not be sent.
    virtual bool send(std::string_view state) = 0;
    // How often systemd's watchdog wants to hear from us (WATCHDOG_USEC, for this process), if
    // it watches at all.
    virtual std::optional<std::chrono::microseconds> watchdog() const = 0;
};

// Feeds systemd's watchdog from the loop this runs on: `feed` at once, then every `every` (half
// of what systemd asks for) until `stop` is set. Nothing else feeds it, so a loop that hangs
// stops feeding it and systemd restarts the service.
boost::asio::awaitable<void> feed_watchdog(std::function<void()> feed,
                                           std::chrono::milliseconds every, net::StopEvent& stop);

// Whether this process runs under systemd as a service (its manager set INVOCATION_ID or
// NOTIFY_SOCKET): the package manager updates it then, never the agent itself.
bool under_service_manager();

}  // namespace kc::desktop
