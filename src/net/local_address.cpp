#include "net/local_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace kc::net {

namespace asio = boost::asio;

std::vector<std::string> host_name_ipv4() {
    std::vector<std::string> out;
    boost::system::error_code ec;
    const std::string name = asio::ip::host_name(ec);
    if (ec || name.empty()) return out;
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(name, "", ec);
    if (ec) return out;
    for (const auto& r : results) {
        const auto addr = r.endpoint().address();
        if (addr.is_v4()) out.push_back(addr.to_string());
    }
    return out;
}

std::optional<std::string> route_address() {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    boost::system::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (ec) return std::nullopt;
    s.connect({asio::ip::make_address_v4("8.8.8.8"), 80}, ec);
    std::optional<std::string> out;
    if (!ec) {
        const auto local = s.local_endpoint(ec);
        if (!ec) out = local.address().to_string();
    }
    s.close(ec);
    return out;
}

}  // namespace kc::net
