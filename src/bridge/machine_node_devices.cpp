// Device targets: the reachable ones are reported to the relay as detectedDevices.
#include "bridge/machine_node.h"
#include "bridge/protocol.h"

namespace kc::bridge {

namespace asio = boost::asio;

asio::awaitable<void> MachineNode::_device_scan_loop() {
    // Probing the account's device targets comes with its own work; until then the loop only
    // waits for the stop, and detectedDevices reports the empty list.
    auto self = shared_from_this();
    co_await _stop.wait();
}

asio::awaitable<void> MachineNode::_send_detected_devices() {
    std::string message = detected_devices(_last_detected);
    co_await _send_cloud(std::move(message));
}

}  // namespace kc::bridge
