#include "net/address_changes.h"

#include <boost/asio/post.hpp>

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <mutex>

namespace kc::net {

namespace {

// The system calls back on a thread of its own: the change is handed to the loop, and the
// notification is cancelled (which waits for a callback under way) before the state goes.
class InterfaceWatch final : public AddressWatch {
  public:
    InterfaceWatch(boost::asio::any_io_executor ex, std::function<void()> on_change)
        : _ex(std::move(ex)), _on_change(std::move(on_change)) {}
    bool start() {
        return NotifyIpInterfaceChange(AF_UNSPEC, &InterfaceWatch::changed, this, FALSE,
                                       &_handle) == NO_ERROR;
    }
    ~InterfaceWatch() override {
        if (_handle != nullptr) CancelMibChangeNotify2(_handle);
    }

  private:
    static void WINAPI changed(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
        auto* self = static_cast<InterfaceWatch*>(context);
        boost::asio::post(self->_ex, self->_on_change);
    }
    boost::asio::any_io_executor _ex;
    std::function<void()> _on_change;
    HANDLE _handle = nullptr;
};

}  // namespace

AddressChanges system_address_changes() {
    return [](boost::asio::any_io_executor ex,
              std::function<void()> on_change) -> std::unique_ptr<AddressWatch> {
        auto watch = std::make_unique<InterfaceWatch>(std::move(ex), std::move(on_change));
        if (!watch->start()) return nullptr;
        return watch;
    };
}

}  // namespace kc::net
