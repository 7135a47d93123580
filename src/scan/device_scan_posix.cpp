// This PC's addresses on systems other than Windows: no ipconfig, the reentrant host lookup.
#include "scan/device_scan.h"

#include <boost/asio/ip/host_name.hpp>

#include <arpa/inet.h>
#include <netdb.h>

namespace kc::scan {

namespace asio = boost::asio;

std::set<std::string> _ips_from_ipconfig() { return {}; }

std::vector<std::string> _host_by_name() {
    std::vector<std::string> out;
    hostent entry{};
    hostent* found = nullptr;
    std::vector<char> buf(8192);
    int err = 0;
    const std::string name = asio::ip::host_name();
    if (gethostbyname_r(name.c_str(), &entry, buf.data(), buf.size(), &found, &err) != 0 ||
        found == nullptr || found->h_addrtype != AF_INET)
        return out;
    for (char** a = found->h_addr_list; a && *a; ++a) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, *a, text, sizeof text)) out.emplace_back(text);
    }
    return out;
}

}  // namespace kc::scan
