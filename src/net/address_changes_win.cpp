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
    // Interfaces coming and going, and addresses on an interface that stays (a new DHCP lease,
    // a second address): the interface notice alone misses the latter. Either one is enough.
    bool start() {
        const bool interfaces = NotifyIpInterfaceChange(AF_UNSPEC, &InterfaceWatch::changed, this,
                                                        FALSE, &_interfaces) == NO_ERROR;
        const bool addresses =
            NotifyUnicastIpAddressChange(AF_UNSPEC, &InterfaceWatch::address_changed, this, FALSE,
                                         &_addresses) == NO_ERROR;
        return interfaces || addresses;
    }
    ~InterfaceWatch() override {
        if (_interfaces != nullptr) CancelMibChangeNotify2(_interfaces);
        if (_addresses != nullptr) CancelMibChangeNotify2(_addresses);
    }

  private:
    static void WINAPI changed(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
        auto* self = static_cast<InterfaceWatch*>(context);
        boost::asio::post(self->_ex, self->_on_change);
    }
    static void WINAPI address_changed(PVOID context, PMIB_UNICASTIPADDRESS_ROW,
                                       MIB_NOTIFICATION_TYPE) {
        auto* self = static_cast<InterfaceWatch*>(context);
        boost::asio::post(self->_ex, self->_on_change);
    }
    boost::asio::any_io_executor _ex;
    std::function<void()> _on_change;
    HANDLE _interfaces = nullptr;
    HANDLE _addresses = nullptr;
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
