#include "net/local_address.h"

#include "net/blocking_pool.h"
#include "net/name_lookup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace kc::net {

namespace asio = boost::asio;

// This PC's own name comes from the hosts file or the local resolver at once; a longer wait is a
// name server that has gone quiet.
constexpr std::chrono::seconds HOST_NAME_LIMIT{3};

std::vector<std::string> host_name_ipv4() {
    std::vector<std::string> out;
    boost::system::error_code ec;
    const std::string name = asio::ip::host_name(ec);
    if (ec || name.empty()) return out;
    // Through the lookups nobody waits for, on a context the pool's shutdown stops: a name
    // server that never answers holds neither this step past its limit nor a quit.
    asio::io_context io(1);
    auto& pool = BlockingPool::shared();
    if (!pool.enter(io)) return out;
    std::vector<asio::ip::tcp::endpoint> found;
    asio::co_spawn(io, NameLookups::for_connections().resolve(name, 0),
                   [&](std::exception_ptr e, std::vector<asio::ip::tcp::endpoint> r) {
                       if (!e) found = std::move(r);
                   });
    io.run_for(HOST_NAME_LIMIT);
    pool.leave(io);
    for (const auto& r : found)
        if (r.address().is_v4()) out.push_back(r.address().to_string());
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
