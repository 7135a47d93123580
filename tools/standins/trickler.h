// An HTTP peer on 127.0.0.1 that answers every request with a header and then a body that
// never ends, one byte at a time (a camera's MJPEG, an event stream, a middlebox that trickles).
// Written with Asio so that the Windows build of the tests has it too.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace kc::standins {

class Trickler {
  public:
    explicit Trickler(std::chrono::milliseconds every = std::chrono::milliseconds(100))
        : _every(every), _acceptor(_io) {
        namespace ip = boost::asio::ip;
        const ip::tcp::endpoint at(ip::address_v4::loopback(), 0);
        _acceptor.open(at.protocol());
        _acceptor.set_option(ip::tcp::acceptor::reuse_address(true));
        _acceptor.bind(at);
        _acceptor.listen();
        _port = _acceptor.local_endpoint().port();
        _accepting = std::thread([this] { _accept(); });
    }
    ~Trickler() {
        _stop = true;
        // A blocking accept is not woken by closing its socket: a connection wakes it.
        {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket wake(io);
            boost::system::error_code ignored;
            wake.connect({boost::asio::ip::address_v4::loopback(), _port}, ignored);
        }
        _accepting.join();
        boost::system::error_code ignored;
        _acceptor.close(ignored);
        std::lock_guard l(_mu);
        for (auto& t : _sessions) t.join();
    }
    Trickler(const Trickler&) = delete;
    Trickler& operator=(const Trickler&) = delete;

    unsigned short port() const { return _port; }
    int requests() const { return _requests; }

  private:
    void _accept() {
        while (!_stop) {
            boost::asio::ip::tcp::socket s(_io);
            boost::system::error_code ec;
            _acceptor.accept(s, ec);
            if (ec || _stop) return;
            std::lock_guard l(_mu);
            _sessions.emplace_back([this, s = std::move(s)]() mutable { _serve(s); });
        }
    }
    void _serve(boost::asio::ip::tcp::socket& s) {
        boost::system::error_code ec;
        boost::asio::streambuf head;
        boost::asio::read_until(s, head, "\r\n\r\n", ec);
        if (ec || _stop) return;
        ++_requests;
        const std::string start =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
            "chunked\r\n\r\n";
        boost::asio::write(s, boost::asio::buffer(start), ec);
        while (!ec && !_stop) {
            std::this_thread::sleep_for(_every);
            boost::asio::write(s, boost::asio::buffer(std::string("1\r\n \r\n")), ec);
        }
    }

    std::chrono::milliseconds _every;
    boost::asio::io_context _io;
    boost::asio::ip::tcp::acceptor _acceptor;
    unsigned short _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _requests{0};
    std::thread _accepting;
    std::mutex _mu;
    std::list<std::thread> _sessions;
};

}  // namespace kc::standins
