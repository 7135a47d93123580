// Local side of the node: runtime discovery, the local link and the runtime cache.
#include "bridge/machine_node.h"

namespace kc::bridge {

namespace asio = boost::asio;

asio::awaitable<void> MachineNode::_discovery_loop() {
    auto self = shared_from_this();
    co_await _stop.wait();
}

asio::awaitable<std::optional<boost::json::value>> MachineNode::_fetch_project(std::string, int) {
    co_return std::nullopt;
}

}  // namespace kc::bridge
