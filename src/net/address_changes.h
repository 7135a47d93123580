// Tells when an address of this PC appears or goes (netlink on Linux, NotifyIpInterfaceChange on
// Windows), so that links that may have died with the old network are checked at once instead of
// at the end of their idle limit. The source is injected: tests fire a change themselves.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace kc::net {

// Watching lasts as long as the object.
class AddressWatch {
  public:
    virtual ~AddressWatch() = default;
};

// Starts watching; `on_change` runs on `ex` at each change. Null when nothing can be watched.
using AddressChanges = std::function<std::unique_ptr<AddressWatch>(
    boost::asio::any_io_executor ex, std::function<void()> on_change)>;

// The system's own notifications.
AddressChanges system_address_changes();

}  // namespace kc::net
