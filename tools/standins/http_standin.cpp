#include "standins/http_standin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cctype>
#include <thread>

namespace kc::standins {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(k[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return v;
    }
    return std::nullopt;
}

struct HttpStandIn::Impl : std::enable_shared_from_this<HttpStandIn::Impl> {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    std::string address;
    unsigned short port = 0;
    std::thread thread;
    mutable std::mutex mu;
    std::map<std::string, Handler> routes;
    std::vector<Request> log;

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buf;
        for (;;) {
            http::request<http::string_body> req;
            co_await http::async_read(stream, buf, req, asio::use_awaitable);
            Request r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            r.path = r.target.substr(0, r.target.find('?'));
            for (const auto& h : req) r.headers.emplace_back(std::string(h.name_string()), std::string(h.value()));
            r.body = req.body();
            Handler h;
            {
                std::lock_guard l(mu);
                log.push_back(r);
                auto it = routes.find(r.path);
                if (it != routes.end()) h = it->second;
            }
            Reply rep = h ? h(r) : Reply::json(404, R"({"detail": "Not Found"})");
            if (rep.delay.count() > 0) {
                asio::steady_timer t(io, rep.delay);
                co_await t.async_wait(asio::use_awaitable);
            }
            if (rep.drop) co_return;
            if (rep.hang) {
                asio::steady_timer t(io, std::chrono::hours(24));
                co_await t.async_wait(asio::use_awaitable);
                co_return;
            }
            http::response<http::string_body> res{static_cast<http::status>(rep.status), 11};
            for (const auto& [k, v] : rep.headers) res.set(k, v);
            res.body() = rep.body;
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::use_awaitable);
            if (!req.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        try {
            if (tls) {
                beast::ssl_stream<beast::tcp_stream> s(std::move(socket), *tls);
                co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
                co_await serve(s);
            } else {
                beast::tcp_stream s(std::move(socket));
                co_await serve(s);
            }
        } catch (...) {
            // A client that goes away, or a refused handshake, ends only its own connection.
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (!acceptor.is_open()) co_return;
                continue;
            }
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

HttpStandIn::HttpStandIn(Options o) : _impl(std::make_shared<Impl>()) {
    auto& im = *_impl;
    im.address = o.address;
    if (o.tls) {
        im.tls.emplace(asio::ssl::context::tls_server);
        im.tls->use_certificate_chain_file(o.tls->cert_chain.string());
        im.tls->use_private_key_file(o.tls->key.string(), asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address(o.address), o.port);
    im.acceptor.open(ep.protocol());
    im.acceptor.set_option(asio::socket_base::reuse_address(true));
    im.acceptor.bind(ep);
    im.acceptor.listen();
    im.port = im.acceptor.local_endpoint().port();
    asio::co_spawn(im.io, im.accept_loop(), asio::detached);
    im.thread = std::thread([impl = _impl] { impl->io.run(); });
}

HttpStandIn::~HttpStandIn() { stop(); }

void HttpStandIn::stop() {
    if (!_impl->thread.joinable()) return;
    asio::post(_impl->io, [impl = _impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
        impl->io.stop();
    });
    _impl->thread.join();
}

void HttpStandIn::route(const std::string& path, Handler handler) {
    std::lock_guard l(_impl->mu);
    _impl->routes[path] = std::move(handler);
}

unsigned short HttpStandIn::port() const { return _impl->port; }

std::string HttpStandIn::base_url() const {
    return std::string(_impl->tls ? "https://" : "http://") + _impl->address + ":" +
           std::to_string(_impl->port);
}

std::vector<Request> HttpStandIn::requests() const {
    std::lock_guard l(_impl->mu);
    return _impl->log;
}

std::vector<Request> HttpStandIn::requests_to(const std::string& path) const {
    std::vector<Request> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

}  // namespace kc::standins
