#include "net/websocket.h"

#include "net/connect.h"
#include "net/percent.h"
#include "net/ws_frame.h"

#include "base/memory.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

namespace kc::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using Socket = asio::ip::tcp::socket;

using Clock = std::chrono::steady_clock;

// Read buffers up to this size stay with their link between messages.
constexpr std::size_t KEPT_BUFFER = 4u * 1024 * 1024;

// What one receive on a plain link asks for; a frame's payload at least half of it that is still
// to come goes straight to the message buffer.
constexpr std::size_t READ_AHEAD = 64 * 1024;
// Payload bytes masked and sent at a time.
constexpr std::size_t WRITE_CHUNK = 64 * 1024;
// Reads and sends that finish without waiting give the loop a turn after this many, so a link
// that always has data ready never keeps the loop's other tasks (and timers) waiting.
constexpr int YIELD_EVERY = 32;

// A plain link's own state: the socket, read ahead of the frames parsed from it.
struct Plain {
    explicit Plain(Socket s) : sock(std::move(s)) {}
    Socket sock;
    std::vector<unsigned char> in = std::vector<unsigned char>(READ_AHEAD);
    std::size_t begin = 0, end = 0;  // what `in` holds and nobody has parsed yet
    std::vector<unsigned char> out;  // the frame being sent, masked
    std::size_t max_message = 0;
    bool read_once = false;   // somebody reads this link
    bool sent_close = false;  // our close frame has gone (or is going) out
    bool got_close = false;   // the peer's close frame is here
    bool failed = false;      // a transport error or a frame we refused
    int streak = 0;           // operations in a row that did not wait
    ws::MaskKeys keys;
};

struct WsLink::Impl {
    std::unique_ptr<Plain> plain;
    std::unique_ptr<TlsWs> tls;
    beast::flat_buffer buffer;
    bool writing = false;
    int waiting = 0;                             // senders waiting for their turn
    std::unique_ptr<asio::steady_timer> turn;   // wakes the next of them

    // Liveness, judged only while a read is pending: `heard` is when the read began or when
    // the peer last sent anything during it (part of a message, a ping, a pong).
    std::chrono::milliseconds idle{0};
    Clock::time_point heard;
    bool reading = false;
    bool pinged = false;          // this quiet spell's ping has gone out
    bool ping_in_flight = false;  // at most one of ours at a time
    bool timed_out = false;
    std::shared_ptr<asio::steady_timer> watch;

    void heard_now() {
        heard = Clock::now();
        pinged = false;
    }
};

WsLink::WsLink(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

WsLink::~WsLink() {
    if (_impl->watch) _impl->watch->cancel();  // the watch then finds the link gone and ends
}

namespace {

void configure(TlsWs& ws, WsLink::Impl& impl, const Headers& headers, const WsOptions& o) {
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
    // Control frames arrive only while a read is pending.
    ws.control_callback(
        [&impl](websocket::frame_type, beast::string_view) { impl.heard_now(); });
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "KestruneConnect");
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
}

std::string refused(unsigned status) {
    return "handshake rifiutato (HTTP " + std::to_string(status) + ")";
}

std::string handshake_failure(const boost::system::error_code& ec,
                              const websocket::response_type& res) {
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0)
        return refused(res.result_int());
    return describe(ec);
}

// The opening handshake of a plain link, on the connection as opened (whose time limit covers
// it). Bytes the server sent after its answer are kept for the first read.
asio::awaitable<void> plain_handshake(beast::tcp_stream& tcp, Plain& p, const std::string& host,
                                      const std::string& target, const Headers& headers,
                                      std::chrono::milliseconds timeout) {
    namespace http = beast::http;
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) throw HttpError("generatore casuale non disponibile");
    const std::string key = base64({reinterpret_cast<const char*>(raw), sizeof raw});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, key);
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::user_agent, "KestruneConnect");
    for (const auto& [k, v] : headers) req.set(k, v);
    boost::system::error_code ec;
    tcp.expires_after(timeout);
    co_await http::async_write(tcp, req, asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);  // a refusal's page, never used
    if (!ec)
        co_await http::async_read(tcp, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    tcp.expires_never();
    if (ec) throw HttpError(describe(ec));
    const auto& res = parser.get();
    if (res.result_int() != 101)
        throw HttpError(refused(res.result_int()));
    if (!http::token_list{res[http::field::upgrade]}.exists("websocket"))
        throw HttpError(describe(websocket::error::no_upgrade));
    if (!http::token_list{res[http::field::connection]}.exists("upgrade"))
        throw HttpError(describe(websocket::error::no_connection));
    const std::string accept_of = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(accept_of.data()), accept_of.size(), sha);
    const std::string accept = base64({reinterpret_cast<const char*>(sha), sizeof sha});
    if (res[http::field::sec_websocket_accept] != accept)
        throw HttpError(describe(websocket::error::bad_sec_accept));
    const auto rest = buf.cdata();
    if (rest.size() > p.in.size()) p.in.resize(rest.size());
    std::memcpy(p.in.data(), rest.data(), rest.size());
    p.begin = 0;
    p.end = rest.size();
}

// Takes the link's one write slot, after whoever holds it.
asio::awaitable<void> take_turn(WsLink::Impl& im) {
    while (im.writing) {
        ++im.waiting;
        boost::system::error_code ignored;
        co_await im.turn->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        --im.waiting;
    }
    im.writing = true;
}

void give_turn(WsLink::Impl& im) {
    im.writing = false;
    if (im.waiting > 0) im.turn->cancel_one();
}

// After this many operations in a row that did not wait, the loop's other tasks get a turn.
asio::awaitable<void> fair_turn(Plain& p) {
    if (++p.streak < YIELD_EVERY) co_return;
    p.streak = 0;
    const auto ex = p.sock.get_executor();
    co_await asio::post(ex, asio::use_awaitable);
}

// The socket has nothing for a read, or no room for a write, right now.
bool would_wait(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// One whole frame on a plain link; the caller holds the write slot. The first try sends at
// once when the socket takes it; only what it does not take waits for the loop.
asio::awaitable<bool> plain_write(Plain& p, unsigned opcode, const unsigned char* data,
                                  std::size_t n) {
    const auto key = p.keys.next();
    boost::system::error_code ec;
    std::size_t done = 0;
    bool first = true;
    while (first || done < n) {
        const std::size_t chunk = std::min(n - done, WRITE_CHUNK);
        if (p.out.size() < chunk + ws::MAX_CLIENT_HEADER) p.out.resize(chunk + ws::MAX_CLIENT_HEADER);
        const std::size_t head = first ? ws::put_client_header(p.out.data(), opcode, n, key) : 0;
        ws::mask_copy(p.out.data() + head, data + done, chunk, key, done);
        const std::size_t len = head + chunk;
        std::size_t sent = p.sock.write_some(asio::buffer(p.out.data(), len), ec);
        if (would_wait(ec)) {
            ec = {};
            sent = 0;
        }
        if (!ec && sent < len) {
            p.streak = 0;
            co_await asio::async_write(p.sock, asio::buffer(p.out.data() + sent, len - sent),
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
            p.failed = true;
            co_return false;
        }
        done += chunk;
        first = false;
    }
    co_return true;
}

// A control frame, in its turn among the senders. False when it could not go.
asio::awaitable<bool> plain_control(WsLink::Impl& im, unsigned opcode, const unsigned char* data,
                                    std::size_t n) {
    co_await take_turn(im);
    Plain& p = *im.plain;
    bool ok = false;
    if (p.sock.is_open() && !p.failed) ok = co_await plain_write(p, opcode, data, n);
    give_turn(im);
    co_return ok;
}

asio::awaitable<bool> plain_close_frame(WsLink::Impl& im, int code) {
    const unsigned char payload[2] = {static_cast<unsigned char>((code >> 8) & 0xFF),
                                      static_cast<unsigned char>(code & 0xFF)};
    im.plain->sent_close = true;
    co_return co_await plain_control(im, ws::CLOSE, payload, code == 0 ? 0 : 2);
}

websocket::error fault_error(ws::Fault f) {
    switch (f) {
        case ws::Fault::ReservedBits: return websocket::error::bad_reserved_bits;
        case ws::Fault::MaskedByServer: return websocket::error::bad_masked_frame;
        case ws::Fault::UnknownOpcode: return websocket::error::bad_opcode;
        case ws::Fault::FragmentedControl: return websocket::error::bad_control_fragment;
        case ws::Fault::BigControl: return websocket::error::bad_control_size;
        default: return websocket::error::bad_size;
    }
}

void shut(Socket& s) {
    boost::system::error_code ignored;
    // Operations still waiting (a send the peer's full window holds, a read) end first: on
    // Windows closing the socket alone did not wake a send blocked that way (seen under Wine).
    s.cancel(ignored);
    s.shutdown(Socket::shutdown_both, ignored);
    s.close(ignored);
}

// The link is over: nothing more is sent or read on it.
void give_up(Plain& p) {
    p.failed = true;
    shut(p.sock);
}

// Receives into `to` at once when bytes are waiting, otherwise through the loop.
asio::awaitable<std::size_t> plain_receive(Plain& p, asio::mutable_buffer to,
                                           boost::system::error_code& ec) {
    std::size_t n = p.sock.read_some(to, ec);
    if (would_wait(ec)) {
        ec = {};
        p.streak = 0;
        n = co_await p.sock.async_read_some(to, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return n;
}

}  // namespace

asio::awaitable<std::shared_ptr<WsLink>> WsLink::open(std::string url, Headers headers,
                                                      std::shared_ptr<asio::ssl::context> tls,
                                                      WsOptions options) {
    auto impl = std::make_unique<Impl>();
    std::string host_header, target_path;
    Connection conn;
    try {
        const Target target = parse_target(url);
        host_header = target.host_header();
        target_path = target.path_and_query;
        conn = co_await open_connection(target, tls, options.handshake_timeout,
                                        options.proxy.get(), PlainVia::Tunnel);
    } catch (const boost::system::system_error& e) {
        throw HttpError(describe(e.code()));
    }
    if (conn.tls) {
        impl->tls = std::make_unique<TlsWs>(std::move(*conn.tls));
        // The stream's own timeouts take over from here.
        beast::get_lowest_layer(*impl->tls).expires_never();
        websocket::response_type res;
        boost::system::error_code ec;
        configure(*impl->tls, *impl, headers, options);
        co_await impl->tls->async_handshake(res, host_header, target_path,
                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw HttpError(handshake_failure(ec, res));
    } else {
        auto plain = std::make_unique<Plain>(Socket(conn.plain->get_executor()));
        co_await plain_handshake(*conn.plain, *plain, host_header, target_path, headers,
                                 options.handshake_timeout);
        plain->sock = conn.plain->release_socket();
        // Sends and receives are tried at once and only wait through the loop when they must.
        plain->sock.non_blocking(true);
        plain->max_message = options.max_message;
        impl->plain = std::move(plain);
    }
    impl->idle = options.idle_timeout;
    auto link = std::shared_ptr<WsLink>(new WsLink(std::move(impl)));
    auto ex = co_await asio::this_coro::executor;
    link->_impl->turn =
        std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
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
    if (_impl->tls) {
        _impl->tls->async_ping({}, [self = shared_from_this()](boost::system::error_code) {
            self->_impl->ping_in_flight = false;
        });
        return;
    }
    asio::co_spawn(
        _impl->plain->sock.get_executor(),
        [self = shared_from_this()]() -> asio::awaitable<void> {
            co_await plain_control(*self->_impl, ws::PING, nullptr, 0);
            self->_impl->ping_in_flight = false;
        },
        asio::detached);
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
    auto& buf = _impl->buffer;
    buf.clear();
    // The buffer is kept for the next message, but not at the size of a rare big one: a link
    // that once carried 16 MiB would hold them for good.
    if (buf.capacity() > KEPT_BUFFER) {
        buf.shrink_to_fit();
        memory::release_free();  // and the smaller blocks it grew through
    }
    // The peer's silence counts from here: time spent not reading was the owner's.
    _impl->reading = true;
    _impl->heard_now();
    if (_impl->watch && _impl->watch->expiry() == asio::steady_timer::time_point::max())
        _impl->watch->cancel();  // the watch was idle: it starts counting
    struct Reading {
        Impl& im;
        ~Reading() { im.reading = false; }
    } reading{*_impl};
    if (_impl->plain) co_return co_await _read_plain();

    boost::system::error_code ec;
    bool text = true;
    // Piece by piece, so that a long message still arriving counts as the peer being alive:
    // a big message over a slow uplink can take far longer than the idle limit.
    do {
        co_await _impl->tls->async_read_some(buf, 0, asio::redirect_error(asio::use_awaitable, ec));
        text = _impl->tls->got_text();
        _impl->heard_now();
    } while (!ec && !_impl->tls->is_message_done());
    if (ec) {
        // The peer's close frame decides, however the teardown after it went (a reset right
        // after the frame ends the read with a transport error, not with `closed`).
        std::optional<int> code;
        const auto reason = _impl->tls->reason();
        if (reason.code != websocket::close_code::none || ec == websocket::error::closed)
            code = static_cast<int>(reason.code);
        std::string what = describe(_impl->timed_out ? beast::error::timeout : ec);
        if (code) what = "codice " + std::to_string(*code);
        throw WsClosed(what, code);
    }
    const auto bytes = buf.cdata();
    co_return View{text, std::string_view(static_cast<const char*>(bytes.data()), bytes.size())};
}

asio::awaitable<WsLink::View> WsLink::_read_plain() {
    Impl& im = *_impl;
    Plain& p = *im.plain;
    p.read_once = true;
    co_await fair_turn(p);
    boost::system::error_code ec;
    // Ends the link for a frame it refuses: our close frame with `code`, then the connection.
    auto refuse = [&](int code, websocket::error what) -> asio::awaitable<void> {
        if (!p.sent_close) co_await plain_close_frame(im, code);
        give_up(p);
        throw WsClosed(describe(what), std::nullopt);
    };
    auto lost = [&]() {
        give_up(p);
        return WsClosed(describe(im.timed_out ? beast::error::timeout : ec), std::nullopt);
    };
    // Until `want` bytes are held from `begin` on (more if they come).
    auto fill = [&](std::size_t want) -> asio::awaitable<bool> {
        if (p.begin > 0) {
            std::memmove(p.in.data(), p.in.data() + p.begin, p.end - p.begin);
            p.end -= p.begin;
            p.begin = 0;
        }
        while (p.end < want) {
            const std::size_t n = co_await plain_receive(
                p, asio::buffer(p.in.data() + p.end, p.in.size() - p.end), ec);
            if (ec) co_return false;
            p.end += n;
            im.heard_now();
        }
        co_return true;
    };
    if (p.failed || !p.sock.is_open()) {
        ec = asio::error::operation_aborted;
        throw lost();
    }
    bool in_message = false, text = true;
    std::uint64_t size = 0;
    for (;;) {
        ws::Header h;
        ws::Fault fault;
        const std::size_t missing = ws::parse_header(p.in.data() + p.begin, p.end - p.begin, h, fault);
        if (missing > 0) {
            if (!co_await fill(p.end - p.begin + missing)) throw lost();
            continue;
        }
        if (fault != ws::Fault::None) co_await refuse(1002, fault_error(fault));
        if (h.control()) {
            const std::size_t whole = h.header_size + static_cast<std::size_t>(h.length);
            if (p.end - p.begin < whole) {
                if (!co_await fill(whole)) throw lost();
                continue;
            }
            const unsigned char* payload = p.in.data() + p.begin + h.header_size;
            const std::size_t n = static_cast<std::size_t>(h.length);
            // Copied: answering may wait, and the buffer may move meanwhile.
            unsigned char copy[125];
            std::memcpy(copy, payload, n);
            p.begin += whole;
            im.heard_now();
            if (h.opcode == ws::PING) {
                if (!p.sent_close) co_await plain_control(im, ws::PONG, copy, n);
                continue;
            }
            if (h.opcode == ws::PONG) continue;
            // The peer's close frame: checked, answered with its own code, then the connection
            // ends from our side and the read waits for the peer's end (within the idle limit).
            int code = 0;
            if (n == 1) co_await refuse(1002, websocket::error::bad_close_size);
            if (n >= 2) {
                code = (copy[0] << 8) | copy[1];
                if (!ws::valid_close_code(static_cast<unsigned>(code)))
                    co_await refuse(1002, websocket::error::bad_close_code);
                if (!ws::valid_utf8({reinterpret_cast<const char*>(copy) + 2, n - 2}))
                    co_await refuse(1002, websocket::error::bad_close_payload);
            }
            p.got_close = true;
            if (!p.sent_close) co_await plain_close_frame(im, code);
            boost::system::error_code ignored;
            p.sock.shutdown(Socket::shutdown_send, ignored);
            for (;;) {
                unsigned char sink[4096];
                co_await plain_receive(p, asio::buffer(sink), ignored);
                if (ignored) break;
                im.heard_now();
            }
            give_up(p);
            throw WsClosed("codice " + std::to_string(code), code);
        }
        // A data frame: the first of a message, or one that continues it.
        if (h.opcode == ws::CONTINUATION ? !in_message : in_message)
            co_await refuse(1002, in_message ? websocket::error::bad_data_frame
                                             : websocket::error::bad_continuation);
        if (!in_message) text = h.opcode == ws::TEXT;
        if (size + h.length > p.max_message)  // no overflow: a length is below 2^63
            co_await refuse(1009, websocket::error::message_too_big);
        const std::size_t n = static_cast<std::size_t>(h.length);
        if (!in_message && h.fin && p.end - p.begin >= h.header_size + n) {
            // A whole message already here: handed out where it lies.
            const char* data = reinterpret_cast<const char*>(p.in.data() + p.begin + h.header_size);
            p.begin += h.header_size + n;
            const std::string_view view(data, n);
            if (text && !ws::valid_utf8(view))
                co_await refuse(1007, websocket::error::bad_frame_payload);
            co_return View{text, view};
        }
        p.begin += h.header_size;
        for (std::size_t left = n; left > 0;) {
            if (p.begin < p.end) {
                const std::size_t take = std::min(left, p.end - p.begin);
                std::memcpy(im.buffer.prepare(take).data(), p.in.data() + p.begin, take);
                im.buffer.commit(take);
                p.begin += take;
                left -= take;
            } else if (left >= READ_AHEAD / 2) {
                // The rest of a big payload goes straight where the message is put together.
                const std::size_t got = co_await plain_receive(p, im.buffer.prepare(left), ec);
                if (ec) throw lost();
                im.buffer.commit(got);
                left -= got;
                im.heard_now();
            } else if (!co_await fill(1)) {
                throw lost();
            }
        }
        size += h.length;
        if (!h.fin) {
            in_message = true;
            continue;
        }
        const auto bytes = im.buffer.cdata();
        const std::string_view view(static_cast<const char*>(bytes.data()), bytes.size());
        if (text && !ws::valid_utf8(view)) co_await refuse(1007, websocket::error::bad_frame_payload);
        co_return View{text, view};
    }
}

asio::awaitable<bool> WsLink::send(std::string data, bool text) {
    auto self = shared_from_this();
    co_return co_await send_view(data, text);  // `data` lives in this frame until it is sent
}

asio::awaitable<bool> WsLink::send_view(std::string_view data, bool text) {
    auto self = shared_from_this();
    // One writer at a time: later senders wait for their turn.
    co_await take_turn(*_impl);
    if (!is_open()) {
        give_turn(*_impl);  // the next waiting sender finds out too
        co_return false;
    }
    bool ok;
    if (_impl->plain) {
        co_await fair_turn(*_impl->plain);
        ok = co_await plain_write(*_impl->plain, text ? ws::TEXT : ws::BINARY,
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size());
    } else {
        boost::system::error_code ec;
        _impl->tls->text(text);
        co_await _impl->tls->async_write(asio::buffer(data),
                                         asio::redirect_error(asio::use_awaitable, ec));
        ok = !ec;
    }
    give_turn(*_impl);
    co_return ok;
}

void WsLink::close_now() {
    if (_impl->plain) {
        shut(_impl->plain->sock);
    } else {
        shut(beast::get_lowest_layer(*_impl->tls).socket());
    }
    if (_impl->turn) _impl->turn->cancel();
}

asio::awaitable<void> WsLink::close(int code) {
    auto self = shared_from_this();
    if (_impl->plain) {
        if (!is_open()) co_return;
        co_await plain_close_frame(*_impl, code);
        // A link nobody reads waits here for the peer's answer and end, within the idle limit;
        // a link that is read leaves them to its reader.
        if (!_impl->plain->read_once) {
            try {
                for (;;) co_await read_view();
            } catch (const WsClosed&) {
            }
        }
        co_return;
    }
    // The close frame is a write: it waits for the sender before it.
    co_await take_turn(*_impl);
    if (!is_open()) {
        give_turn(*_impl);
        co_return;
    }
    boost::system::error_code ec;
    const websocket::close_reason reason(static_cast<websocket::close_code>(code));
    co_await _impl->tls->async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
    give_turn(*_impl);
}

bool WsLink::is_open() const {
    if (_impl->tls) return _impl->tls->is_open();
    const Plain& p = *_impl->plain;
    return p.sock.is_open() && !p.failed && !p.sent_close && !p.got_close;
}

}  // namespace kc::net
