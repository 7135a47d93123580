// Finds the Kestrune runtimes answering on this PC's own addresses and ranks them, best first.
#pragma once

#include "net/http_client.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kc::discovery {

struct LocalRuntime {
    int port = 0;
    bool running = false;
    std::optional<boost::json::value> project_id;
    std::string host = "127.0.0.1";
};

// Where the candidates come from. The defaults ask the system; tests inject their own so that
// nothing is ever sent beyond loopback.
struct Sources {
    // IPv4 addresses of this PC's host name, in the resolver's order.
    std::function<std::vector<std::string>()> host_name_addresses;
    // The local address of the route towards the internet (no packet is sent).
    std::function<std::optional<std::string>()> route_address;
    // Ports published in the running-ports registry.
    std::function<std::vector<int>()> registry_ports;
    // When set, replaces the whole host list (tests that bind stand-ins to 127.x addresses).
    std::function<std::vector<std::string>()> hosts;

    static Sources system();
};

std::vector<std::string> _local_hosts(const Sources& sources);

// Ports of the markers in a running-ports folder.
std::vector<int> read_running_ports(const std::filesystem::path& folder);
// The integers of the configuration's "scan_ports" list that are TCP ports (1-65535), in order;
// anything else is never probed.
std::vector<int> configured_ports(const boost::json::value* scan_ports);
// The registry of this system: %APPDATA%\Kestrune\running-ports on Windows, nothing elsewhere.
std::vector<int> _registry_ports();

// The record a status answer gives, or nothing when it does not count.
std::optional<LocalRuntime> parse_status(unsigned status, const std::string& body,
                                         const std::string& host, int port);

// Ranked list of the runtimes that answered: the first record per port (host-major order),
// running ones first, then by port.
std::vector<LocalRuntime> rank(const std::vector<std::optional<LocalRuntime>>& in_candidate_order);

boost::asio::awaitable<std::vector<LocalRuntime>> discover(std::vector<int> ports,
                                                           std::shared_ptr<net::HttpClient> client,
                                                           Sources sources);

}  // namespace kc::discovery
