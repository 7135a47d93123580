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
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>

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

namespace websocket = beast::websocket;

template <class Stream>
class WsPeerImpl final : public WsPeer, public std::enable_shared_from_this<WsPeerImpl<Stream>> {
  public:
    WsPeerImpl(asio::io_context& io, Stream&& s) : _io(io), _ws(std::move(s)), _silence(io) {
        _silence.expires_at(asio::steady_timer::time_point::max());
    }

    websocket::stream<Stream>& ws() { return _ws; }

    void send(std::string data, bool text) override {
        enqueue({Op::Send, std::move(data), text, 0});
    }
    void close(int code) override { enqueue({Op::Close, {}, true, code}); }
    void drop() override {
        asio::post(_io, [self = this->shared_from_this()] {
            beast::error_code ec;
            auto& tcp = beast::get_lowest_layer(self->_ws);
            tcp.socket().shutdown(tcp::socket::shutdown_both, ec);
            tcp.socket().close(ec);
            self->_silence.cancel();
        });
    }
    // Set at once, not posted: a peer told to be silent as it opens (from on_open) must not
    // start the read that would take the first message.
    void go_silent() override { silent = true; }

    void hold_reads(bool hold) override {
        asio::post(_io, [self = this->shared_from_this(), hold] {
            self->held = hold;
            if (!hold) self->_silence.cancel();
        });
    }

    void whole_frames(bool whole) override {
        asio::post(_io, [self = this->shared_from_this(), whole] { self->_ws.auto_fragment(!whole); });
    }

    std::atomic<bool> silent{false};
    bool held = false;
    asio::steady_timer& silence() { return _silence; }

  private:
    enum class Op { Send, Close };
    struct Item {
        Op op;
        std::string data;
        bool text;
        int code;
    };
    asio::io_context& _io;
    websocket::stream<Stream> _ws;
    asio::steady_timer _silence;
    std::deque<Item> _queue;
    bool _writing = false;

    void enqueue(Item item) {
        asio::post(_io, [self = this->shared_from_this(), item = std::move(item)]() mutable {
            self->_queue.push_back(std::move(item));
            if (!self->_writing) {
                self->_writing = true;
                asio::co_spawn(self->_io, self->write_loop(), asio::detached);
            }
        });
    }

    asio::awaitable<void> write_loop() {
        auto self = this->shared_from_this();
        while (!_queue.empty()) {
            Item item = std::move(_queue.front());
            _queue.pop_front();
            boost::system::error_code ec;
            if (item.op == Op::Send) {
                _ws.text(item.text);
                co_await _ws.async_write(asio::buffer(item.data),
                                         asio::redirect_error(asio::use_awaitable, ec));
            } else {
                co_await _ws.async_close(
                    websocket::close_reason(static_cast<websocket::close_code>(item.code)),
                    asio::redirect_error(asio::use_awaitable, ec));
            }
        }
        _writing = false;
    }
};

struct HttpStandIn::Impl : std::enable_shared_from_this<HttpStandIn::Impl> {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    std::string address;
    unsigned short port = 0;
    std::thread thread;
    mutable std::mutex mu;
    std::map<std::string, Handler> routes;
    std::map<std::string, WsHandlers> ws_routes;

    template <class Stream>
    asio::awaitable<void> serve_ws(Stream& stream, http::request<http::string_body> req, Request r,
                                   WsHandlers h) {
        auto peer = std::make_shared<WsPeerImpl<Stream>>(io, std::move(stream));
        peer->request = r;
        peer->ws().read_message_max(64u * 1024 * 1024);
        // A time limit on the opening and closing handshakes only (no pings of ours, no idle
        // limit). Without it a session whose close crossed a read that Beast left parked kept
        // its socket in CLOSE_WAIT for the rest of a long run.
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = std::chrono::seconds(5);
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        peer->ws().set_option(limits);
        co_await peer->ws().async_accept(req, asio::use_awaitable);
        if (h.on_open) h.on_open(peer);
        std::optional<int> code;
        // A close frame counts as the end of the link as soon as it arrives: the peer's close
        // completes only once our answer is sent, so a link it opens next is never seen
        // overlapping this one.
        bool reported = false;
        peer->ws().control_callback(
            [&, raw = peer.get()](websocket::frame_type kind, beast::string_view) {
                if (kind != websocket::frame_type::close || reported) return;
                reported = true;
                if (h.on_close) h.on_close(*raw, static_cast<int>(raw->ws().reason().code));
            });
        for (;;) {
            if (peer->silent) {
                // Neither reads nor answers pings until dropped or stopped.
                boost::system::error_code ignored;
                co_await peer->silence().async_wait(
                    asio::redirect_error(asio::use_awaitable, ignored));
                break;
            }
            if (peer->held) {
                boost::system::error_code ignored;
                peer->silence().expires_at(asio::steady_timer::time_point::max());
                co_await peer->silence().async_wait(
                    asio::redirect_error(asio::use_awaitable, ignored));
                if (peer->held) break;  // dropped or stopped while held
                continue;
            }
            beast::flat_buffer buf;
            boost::system::error_code ec;
            co_await peer->ws().async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == websocket::error::closed)
                    code = static_cast<int>(peer->ws().reason().code);
                break;
            }
            if (h.on_message)
                h.on_message(*peer, peer->ws().got_text(), beast::buffers_to_string(buf.data()));
        }
        peer->ws().control_callback();
        if (h.on_close && !reported) h.on_close(*peer, code);
        // The link is over: its socket goes now, even while a test still holds the peer or a
        // close of ours still waits (it would keep the connection half-open for good).
        boost::system::error_code ignored;
        beast::get_lowest_layer(peer->ws()).socket().close(ignored);
    }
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
            for (const auto& h : req)
                r.headers.emplace_back(std::string(h.name_string()), std::string(h.value()));
            r.body = req.body();
            Handler h;
            std::optional<WsHandlers> wsh;
            {
                std::lock_guard l(mu);
                log.push_back(r);
                auto it = routes.find(r.path);
                if (it != routes.end()) h = it->second;
                auto wit = ws_routes.find(r.path);
                if (wit != ws_routes.end()) wsh = wit->second;
            }
            if (wsh && websocket::is_upgrade(req)) {
                const unsigned status = wsh->accept ? wsh->accept(r) : 101u;
                if (status == 101) {
                    co_await serve_ws(stream, std::move(req), std::move(r), *wsh);
                    co_return;
                }
                h = [status](const Request&) {
                    return Reply::json(status, R"({"detail": "refused"})");
                };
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
            if (rep.cut_after) {
                http::response_serializer<http::string_body> sr(res);
                co_await http::async_write_header(stream, sr, asio::use_awaitable);
                const std::size_t n = std::min(*rep.cut_after, rep.body.size());
                co_await asio::async_write(stream, asio::buffer(rep.body.data(), n),
                                           asio::use_awaitable);
                co_return;  // the connection ends short of the announced length
            }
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
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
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

void HttpStandIn::ws_route(const std::string& path, WsHandlers handlers) {
    std::lock_guard l(_impl->mu);
    _impl->ws_routes[path] = std::move(handlers);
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

void HttpStandIn::forget_requests() {
    std::lock_guard l(_impl->mu);
    _impl->log = {};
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
