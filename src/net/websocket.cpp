#include "net/websocket.h"

#include "net/connect.h"
#include "net/read_ahead.h"

#include "base/memory.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kc::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Plain links are the runtime's on this PC, where bursts of small frames are the rule.
using PlainWs = websocket::stream<ReadAhead<beast::tcp_stream>>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

using Clock = std::chrono::steady_clock;

// Read buffers up to this size stay with their link between messages.
constexpr std::size_t KEPT_BUFFER = 4u * 1024 * 1024;

struct WsLink::Impl {
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> tls;
    beast::flat_buffer buffer;

    // Liveness, judged only while a read is pending: `heard` is when the read began or when
    // the peer last sent anything during it (part of a message, a ping, a pong).
    std::chrono::milliseconds idle{0};
    Clock::time_point heard;
    bool reading = false;
    bool pinged = false;          // this quiet spell's ping has gone out
    bool ping_in_flight = false;  // at most one of ours at a time
    bool timed_out = false;
    std::shared_ptr<asio::steady_timer> watch;

    template <class F>
    decltype(auto) with(F&& f) {
        if (tls) return f(*tls);
        return f(*plain);
    }
    beast::tcp_stream& tcp() {
        return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain);
    }
};

WsLink::WsLink(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

WsLink::~WsLink() {
    if (_impl->watch) _impl->watch->cancel();  // the watch then finds the link gone and ends
}

namespace {

template <class Ws>
void configure(Ws& ws, WsLink::Impl& impl, const Headers& headers, const WsOptions& o) {
    ws.read_message_max(o.max_message);
    // Our frames are masked as the client's must be, in this buffer: at the default 4 KiB a
    // 1 MiB message took 256 writes, each a trip through the loop.
    ws.write_buffer_bytes(64 * 1024);
    // The stream's own idle timer would also run while nobody reads the link and end a link
    // that is merely waiting on the other side; the link's watch judges liveness instead.
    websocket::stream_base::timeout t;
    t.handshake_timeout = o.handshake_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    impl.idle = o.idle_timeout;
    // Control frames arrive only while a read is pending.
    ws.control_callback([&impl](websocket::frame_type, beast::string_view) {
        impl.heard = Clock::now();
        impl.pinged = false;
    });
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "KestruneConnect");
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
}

std::string handshake_failure(const boost::system::error_code& ec,
                              const websocket::response_type& res) {
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0)
        return "handshake rifiutato (HTTP " + std::to_string(res.result_int()) + ")";
    return describe(ec);
}

}  // namespace

asio::awaitable<std::shared_ptr<WsLink>> WsLink::open(std::string url, Headers headers,
                                                      std::shared_ptr<asio::ssl::context> tls,
                                                      WsOptions options) {
    auto impl = std::make_unique<Impl>();
    std::string host_header, target_path;
    try {
        const Target target = parse_target(url);
        host_header = target.host_header();
        target_path = target.path_and_query;
        Connection conn = co_await open_connection(target, tls, options.handshake_timeout,
                                                   options.proxy.get(), PlainVia::Tunnel);
        if (conn.tls)
            impl->tls = std::make_unique<TlsWs>(std::move(*conn.tls));
        else
            impl->plain = std::make_unique<PlainWs>(std::move(*conn.plain));
    } catch (const boost::system::system_error& e) {
        throw HttpError(describe(e.code()));
    }
    // The stream's own timeouts take over from here.
    impl->tcp().expires_never();
    websocket::response_type res;
    boost::system::error_code ec;
    if (impl->tls) {
        configure(*impl->tls, *impl, headers, options);
        co_await impl->tls->async_handshake(res, host_header, target_path,
                                            asio::redirect_error(asio::use_awaitable, ec));
    } else {
        configure(*impl->plain, *impl, headers, options);
        co_await impl->plain->async_handshake(res, host_header, target_path,
                                              asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) throw HttpError(handshake_failure(ec, res));
    auto link = std::shared_ptr<WsLink>(new WsLink(std::move(impl)));
    auto ex = co_await asio::this_coro::executor;
    link->_turn = std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    if (options.idle_timeout.count() > 0) {
        link->_impl->watch =
            std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        asio::co_spawn(ex, _watch(link, link->_impl->watch), asio::detached);
    }
    co_return link;
}

asio::awaitable<void> WsLink::_watch(std::weak_ptr<WsLink> weak,
                                     std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
        auto wake = asio::steady_timer::time_point::max();
        {
            auto link = weak.lock();
            if (!link) co_return;
            auto& im = *link->_impl;
            // A closing link is still watched while it is read: after the close frames the
            // read waits for the peer to end the connection, which a peer may never do.
            if (!link->is_open() && !im.reading) co_return;
            if (im.reading) {
                const auto quiet = Clock::now() - im.heard;
                if (quiet >= im.idle) {
                    im.timed_out = true;
                    link->close_now();  // the pending read ends with the time-out
                    co_return;
                }
                if (!im.pinged && quiet >= im.idle / 2) {
                    im.pinged = true;
                    link->_ping();
                }
                wake = im.heard + (im.pinged ? im.idle : im.idle / 2);
            }
        }  // the link is not held while the watch sleeps
        timer->expires_at(wake);
        boost::system::error_code ignored;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

void WsLink::_ping() {
    if (_impl->ping_in_flight) return;
    _impl->ping_in_flight = true;
    auto done = [self = shared_from_this()](boost::system::error_code) {
        self->_impl->ping_in_flight = false;
    };
    if (_impl->tls)
        _impl->tls->async_ping({}, std::move(done));
    else
        _impl->plain->async_ping({}, std::move(done));
}

asio::awaitable<WsMessage> WsLink::read() {
    auto self = shared_from_this();
    const View v = co_await read_view();
    WsMessage m;
    m.text = v.text;
    m.data = std::string(v.data);
    co_return m;
}

asio::awaitable<WsLink::View> WsLink::read_view() {
    auto self = shared_from_this();  // the link outlives a read in progress
    boost::system::error_code ec;
    auto& buf = _impl->buffer;
    buf.clear();
    // The buffer is kept for the next message, but not at the size of a rare big one: a link
    // that once carried 16 MiB would hold them for good.
    if (buf.capacity() > KEPT_BUFFER) {
        buf.shrink_to_fit();
        memory::release_free();  // and the smaller blocks it grew through
    }
    bool text = true;
    // The peer's silence counts from here: time spent not reading was the owner's.
    _impl->reading = true;
    _impl->heard = Clock::now();
    _impl->pinged = false;
    if (_impl->watch && _impl->watch->expiry() == asio::steady_timer::time_point::max())
        _impl->watch->cancel();  // the watch was idle: it starts counting
    struct Reading {
        Impl& im;
        ~Reading() { im.reading = false; }
    } reading{*_impl};
    // Piece by piece, so that a long message still arriving counts as the peer being alive:
    // a big message over a slow uplink can take far longer than the idle limit.
    do {
        if (_impl->tls) {
            co_await _impl->tls->async_read_some(buf, 0,
                                                 asio::redirect_error(asio::use_awaitable, ec));
            text = _impl->tls->got_text();
        } else {
            co_await _impl->plain->async_read_some(buf, 0,
                                                   asio::redirect_error(asio::use_awaitable, ec));
            text = _impl->plain->got_text();
        }
        _impl->heard = Clock::now();
        _impl->pinged = false;
    } while (!ec &&
             !(_impl->tls ? _impl->tls->is_message_done() : _impl->plain->is_message_done()));
    if (ec) {
        // The peer's close frame decides, however the teardown after it went (a reset right
        // after the frame ends the read with a transport error, not with `closed`).
        std::optional<int> code;
        const auto reason = _impl->tls ? _impl->tls->reason() : _impl->plain->reason();
        if (reason.code != websocket::close_code::none || ec == websocket::error::closed)
            code = static_cast<int>(reason.code);
        std::string what = describe(_impl->timed_out ? beast::error::timeout : ec);
        if (code) what = "codice " + std::to_string(*code);
        throw WsClosed(what, code);
    }
    const auto bytes = buf.cdata();
    co_return View{text, std::string_view(static_cast<const char*>(bytes.data()), bytes.size())};
}

asio::awaitable<bool> WsLink::send(std::string data, bool text) {
    auto self = shared_from_this();
    co_return co_await send_view(data, text);  // `data` lives in this frame until it is sent
}

asio::awaitable<bool> WsLink::send_view(std::string_view data, bool text) {
    auto self = shared_from_this();
    // One writer at a time: later senders wait for their turn.
    while (_writing) {
        boost::system::error_code ignored;
        co_await _turn->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!is_open()) {
        _turn->cancel_one();  // the next waiting sender finds out too
        co_return false;
    }
    _writing = true;
    boost::system::error_code ec;
    if (_impl->tls) {
        _impl->tls->text(text);
        co_await _impl->tls->async_write(asio::buffer(data),
                                         asio::redirect_error(asio::use_awaitable, ec));
    } else {
        _impl->plain->text(text);
        co_await _impl->plain->async_write(asio::buffer(data),
                                           asio::redirect_error(asio::use_awaitable, ec));
    }
    _writing = false;
    _turn->cancel_one();
    co_return !ec;
}

void WsLink::close_now() {
    beast::error_code ec;
    auto& tcp = _impl->tcp();
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    tcp.socket().close(ec);
    if (_turn) _turn->cancel();
}

asio::awaitable<void> WsLink::close(int code) {
    auto self = shared_from_this();
    // The close frame is a write: it waits for the sender before it.
    while (_writing) {
        boost::system::error_code ignored;
        co_await _turn->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!is_open()) {
        _turn->cancel_one();
        co_return;
    }
    _writing = true;
    boost::system::error_code ec;
    const websocket::close_reason reason(static_cast<websocket::close_code>(code));
    if (_impl->tls)
        co_await _impl->tls->async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
    else
        co_await _impl->plain->async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
    _writing = false;
    _turn->cancel_one();
}

bool WsLink::is_open() const {
    return _impl->tls ? _impl->tls->is_open() : _impl->plain->is_open();
}

}  // namespace kc::net
