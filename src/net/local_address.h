// This PC's own IPv4 addresses, as discovery and the LAN scanner look them up. Blocking.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kc::net {

// The addresses that resolving this PC's host name gives, IPv4 only, in the resolver's order;
// none when the lookup fails or takes longer than 3 s.
std::vector<std::string> host_name_ipv4();

// The local address of a UDP socket connected towards the internet: a UDP connect sends no
// packet, the system only picks the route and the source address.
std::optional<std::string> route_address();

}  // namespace kc::net
