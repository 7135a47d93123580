// A TCP port on 127.0.0.1 that never answers a SYN: a listener whose accept queue is full (it
// never accepts), so the kernel drops further connection attempts and they time out. No
// firewall tool needed. Written with Asio so that the Windows build of the tests has it too
// (under Wine the host's kernel does the same).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <list>
#include <thread>

namespace kc::standins {

class BlackHole {
  public:
    BlackHole() : _listener(_io) {
        namespace ip = boost::asio::ip;
        const ip::tcp::endpoint any_port(ip::address_v4::loopback(), 0);
        _listener.open(any_port.protocol());
        _listener.bind(any_port);
        _listener.listen(0);
        const auto at = _listener.local_endpoint();
        _port = at.port();
        // Fill the queue: these connect and wait to be accepted, forever. The connects start
        // when asked for; the context never runs, so nothing ever completes them.
        for (int i = 0; i < 3; ++i) {
            auto& c = _fillers.emplace_back(_io);
            c.async_connect(at, [](const boost::system::error_code&) {});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    int port() const { return _port; }

  private:
    boost::asio::io_context _io;
    boost::asio::ip::tcp::acceptor _listener;
    std::list<boost::asio::ip::tcp::socket> _fillers;
    int _port = 0;
};

}  // namespace kc::standins
