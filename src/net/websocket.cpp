#include "net/websocket.h"

#include "net/connect.h"
#include "net/percent.h"
#include "net/ws_frame.h"
#include "net/ws_stream.h"

#include "base/memory.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace kc::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using Socket = asio::ip::tcp::socket;

using Clock = std::chrono::steady_clock;

// Read buffers up to this size stay with their link between messages.
constexpr std::size_t KEPT_BUFFER = 4u * 1024 * 1024;

// What one receive asks for; a frame's payload at least half of it that is still to come goes
// straight to the message buffer.
constexpr std::size_t READ_AHEAD = 64 * 1024;
// Payload bytes masked and sent at a time.
constexpr std::size_t WRITE_CHUNK = 64 * 1024;
// Frames read and sends that finish without waiting give the loop a turn after this many, so a
// link that always has data ready never keeps the loop's other tasks (and timers) waiting.
constexpr int YIELD_EVERY = 32;
// What a peer may make the link do. A message in more pieces than this is no peer's honest
// framing (a 16 MiB message in 4 KiB fragments has 4096); control frames (pings, pongs) beyond
// the rate, after a burst, are a flood. Either ends the link with 1008.
constexpr std::uint64_t MAX_FRAGMENTS = 16384;
constexpr double CONTROL_RATE = 128;  // per second
constexpr double CONTROL_BURST = 256;

// A link's own state: the byte stream (the socket, with TLS over it or not), read ahead of the
// frames parsed from it.
struct Wire {
    explicit Wire(Socket s) : stream(std::move(s)) {}
    detail::ByteStream stream;
    std::vector<unsigned char> in = std::vector<unsigned char>(READ_AHEAD);
    std::size_t begin = 0, end = 0;  // what `in` holds and nobody has parsed yet
    std::vector<unsigned char> out;  // the frame being sent, masked
    std::size_t max_message = 0;
    bool read_once = false;   // somebody reads this link
    bool sent_close = false;  // our close frame has gone (or is going) out
    bool got_close = false;   // the peer's close frame is here
    bool failed = false;      // a transport error or a frame we refused
    double control_tokens = CONTROL_BURST;
    Clock::time_point control_at = Clock::now();
    ws::MaskKeys keys;
};

struct WsLink::Impl {
    std::unique_ptr<Wire> wire;
    beast::flat_buffer buffer;
    bool writing = false;
    int waiting = 0;                           // senders waiting for their turn
    std::unique_ptr<asio::steady_timer> turn;  // wakes the next of them

    // Liveness, judged only while a read is pending: `heard` is when the read began or when
    // the peer last sent anything during it (part of a message, a ping, a pong).
    std::chrono::milliseconds idle{0};
    Clock::time_point heard;
    bool reading = false;
    bool pinged = false;          // this quiet spell's ping has gone out
    bool ping_in_flight = false;  // at most one of ours at a time
    bool timed_out = false;
    std::shared_ptr<asio::steady_timer> watch;
    // A check under way (after a network change): it passes when anything is heard after
    // `check_from`, and ends the link at `check_until` otherwise.
    std::optional<Clock::time_point> check_from, check_until;
    // Closing: once a close frame went either way, only this bound counts.
    std::chrono::milliseconds close_bound{5000};
    bool close_bounded = false;
    std::shared_ptr<asio::steady_timer> close_timer;  // cancelled when the link goes

    void heard_now() {
        heard = Clock::now();
        pinged = false;
    }
};

WsLink::WsLink(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

WsLink::~WsLink() {
    if (_impl->watch) _impl->watch->cancel();  // the watch then finds the link gone and ends
    if (_impl->close_timer) _impl->close_timer->cancel();
}

namespace {

// Ends a step that would otherwise wait without bound (the opening handshakes): when the time is
// up the socket is shut, so what waits on it ends.
class Deadline {
  public:
    Deadline(detail::ByteStream& s, std::chrono::milliseconds limit)
        : _state(std::make_shared<State>(State{&s, false})), _timer(s.socket().get_executor()) {
        _timer.expires_after(limit);
        _timer.async_wait([state = _state](const boost::system::error_code& ec) {
            if (ec || state->sock == nullptr) return;
            state->fired = true;
            state->sock->shut();
        });
    }
    ~Deadline() {
        _state->sock = nullptr;
        _timer.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool fired() const { return _state->fired; }

  private:
    struct State {
        detail::ByteStream* sock;
        bool fired;
    };
    std::shared_ptr<State> _state;
    asio::steady_timer _timer;
};

std::string refused(unsigned status) {
    return "handshake rifiutato (HTTP " + std::to_string(status) + ")";
}

// The opening handshake, on the stream as opened. Bytes the server sent after its answer are
// kept for the first read.
asio::awaitable<void> upgrade(Wire& w, const std::string& host, const std::string& target,
                              const Headers& headers, std::chrono::milliseconds timeout) {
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
    std::ostringstream text;
    text << req;
    const std::string bytes = text.str();

    Deadline deadline(w.stream, timeout);
    boost::system::error_code ec;
    auto failed = [&] {
        return HttpError(describe(deadline.fired() ? beast::error::timeout : ec));
    };
    if (!co_await w.stream.send(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                ec))
        throw failed();
    http::response_parser<http::empty_body> parser;  // the header only: a refusal's page is unused
    w.begin = w.end = 0;
    for (;;) {
        if (w.end > w.begin) {
            w.begin += parser.put(asio::buffer(w.in.data() + w.begin, w.end - w.begin), ec);
            if (parser.is_header_done()) break;
            if (ec && ec != http::error::need_more) throw HttpError(describe(ec));
            ec = {};
        }
        // The parser's header limit (8 KiB) comes long before the buffer's end.
        const std::size_t n =
            co_await w.stream.receive(asio::buffer(w.in.data() + w.end, w.in.size() - w.end), ec);
        if (ec) throw failed();
        w.end += n;
    }
    const auto& res = parser.get();
    if (res.result_int() != 101) throw HttpError(refused(res.result_int()));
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
asio::awaitable<void> fair_turn(Wire& w) {
    if (++w.stream.streak < YIELD_EVERY) co_return;
    w.stream.streak = 0;
    const auto ex = w.stream.socket().get_executor();
    co_await asio::post(ex, asio::use_awaitable);
}

// One whole frame; the caller holds the write slot.
asio::awaitable<bool> write_frame(Wire& w, unsigned opcode, const unsigned char* data,
                                  std::size_t n) {
    const auto key = w.keys.next();
    boost::system::error_code ec;
    std::size_t done = 0;
    bool first = true;
    while (first || done < n) {
        const std::size_t chunk = std::min(n - done, WRITE_CHUNK);
        if (w.out.size() < chunk + ws::MAX_CLIENT_HEADER)
            w.out.resize(chunk + ws::MAX_CLIENT_HEADER);
        const std::size_t head = first ? ws::put_client_header(w.out.data(), opcode, n, key) : 0;
        ws::mask_copy(w.out.data() + head, data + done, chunk, key, done);
        if (!co_await w.stream.send(w.out.data(), head + chunk, ec)) {
            w.failed = true;
            co_return false;
        }
        done += chunk;
        first = false;
    }
    co_return true;
}

// A control frame, in its turn among the senders. False when it could not go.
asio::awaitable<bool> send_control(WsLink::Impl& im, unsigned opcode, const unsigned char* data,
                                   std::size_t n) {
    co_await take_turn(im);
    Wire& w = *im.wire;
    bool ok = false;
    // After our close frame nothing else may follow it (a ping the watch had started, a pong).
    const bool after_close = opcode != ws::CLOSE && w.sent_close;
    if (w.stream.socket().is_open() && !w.failed && !after_close)
        ok = co_await write_frame(w, opcode, data, n);
    give_turn(im);
    co_return ok;
}

asio::awaitable<bool> send_close_frame(WsLink::Impl& im, int code) {
    const unsigned char payload[2] = {static_cast<unsigned char>((code >> 8) & 0xFF),
                                      static_cast<unsigned char>(code & 0xFF)};
    im.wire->sent_close = true;
    co_return co_await send_control(im, ws::CLOSE, payload, code == 0 ? 0 : 2);
}

websocket::error fault_error(ws::Fault f) {
    switch (f) {
        case ws::Fault::ReservedBits:
            return websocket::error::bad_reserved_bits;
        case ws::Fault::MaskedByServer:
            return websocket::error::bad_masked_frame;
        case ws::Fault::UnknownOpcode:
            return websocket::error::bad_opcode;
        case ws::Fault::FragmentedControl:
            return websocket::error::bad_control_fragment;
        case ws::Fault::BigControl:
            return websocket::error::bad_control_size;
        default:
            return websocket::error::bad_size;
    }
}

// The link is over: nothing more is sent or read on it.
void give_up(Wire& w) {
    w.failed = true;
    w.stream.shut();
}

// One more control frame from the peer; false once it sends them faster than any honest peer.
bool control_allowed(Wire& w) {
    const auto now = Clock::now();
    const double earned = std::chrono::duration<double>(now - w.control_at).count() * CONTROL_RATE;
    w.control_at = now;
    w.control_tokens = std::min(CONTROL_BURST, w.control_tokens + earned);
    if (w.control_tokens < 1) return false;
    w.control_tokens -= 1;
    return true;
}

}  // namespace

asio::awaitable<std::shared_ptr<WsLink>> WsLink::open(std::string url, Headers headers,
                                                      std::shared_ptr<asio::ssl::context> tls,
                                                      WsOptions options) {
    auto impl = std::make_unique<Impl>();
    std::string host_header, target_path, host;
    bool secure = false;
    Connection conn;
    // One limit for the whole opening: connection (and proxy), TLS and the upgrade together.
    const auto deadline = Clock::now() + options.handshake_timeout;
    auto left = [deadline] {
        const auto l =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (l.count() <= 0) throw HttpError(describe(beast::error::timeout));
        return l;
    };
    try {
        const Target target = parse_target(url);
        host_header = target.host_header();
        target_path = target.path_and_query;
        host = target.host;
        secure = target.secure;
        if (secure && !tls) throw HttpError("TLS non disponibile");
        conn = co_await open_transport_within(target, left, options.handshake_timeout,
                                              options.proxy.get(), PlainVia::Tunnel);
    } catch (const boost::system::system_error& e) {
        throw HttpError(describe(e.code()));
    }
    conn.plain->expires_never();
    impl->wire = std::make_unique<Wire>(conn.plain->release_socket());
    Wire& w = *impl->wire;
    // Bytes arriving in part of a TLS record already show the peer is alive.
    w.stream.on_bytes = [im = impl.get()] { im->heard_now(); };
    w.max_message = options.max_message;
    if (secure) {
        w.stream.start_tls(*tls, host);
        Deadline tls_deadline(w.stream, left());
        boost::system::error_code ec;
        co_await w.stream.handshake(ec);
        if (ec) throw HttpError(describe(tls_deadline.fired() ? beast::error::timeout : ec));
    }
    co_await upgrade(w, host_header, target_path, headers, left());
    impl->idle = options.idle_timeout;
    impl->close_bound = options.close_timeout;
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
            if (im.check_until) {
                if (im.heard > *im.check_from) {
                    im.check_from.reset();
                    im.check_until.reset();
                } else if (im.reading && Clock::now() >= *im.check_until) {
                    im.timed_out = true;
                    link->close_now();
                    co_return;
                }
            }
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
                if (im.check_until) wake = std::min(wake, *im.check_until);
            }
        }  // the link is not held while the watch sleeps
        timer->expires_at(wake);
        boost::system::error_code ignored;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

void WsLink::_bound_close() {
    if (_impl->close_bounded) return;
    _impl->close_bounded = true;
    auto timer = std::make_shared<asio::steady_timer>(_impl->wire->stream.socket().get_executor(),
                                                      _impl->close_bound);
    _impl->close_timer = timer;
    timer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;  // the link has gone
        if (auto link = weak.lock()) link->close_now();
    });
}

void WsLink::_ping() {
    if (_impl->ping_in_flight || _impl->wire->sent_close || _impl->wire->got_close) return;
    _impl->ping_in_flight = true;
    asio::co_spawn(
        _impl->wire->stream.socket().get_executor(),
        [self = shared_from_this()]() -> asio::awaitable<void> {
            co_await send_control(*self->_impl, ws::PING, nullptr, 0);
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
    co_return co_await _read_frames();
}

asio::awaitable<WsLink::View> WsLink::_read_frames() {
    Impl& im = *_impl;
    Wire& w = *im.wire;
    w.read_once = true;
    co_await fair_turn(w);
    boost::system::error_code ec;
    // Ends the link for a frame it refuses: our close frame with `code`, then the connection.
    auto refuse = [&](int code, std::string what) -> asio::awaitable<void> {
        _bound_close();
        if (!w.sent_close) co_await send_close_frame(im, code);
        give_up(w);
        throw WsClosed(std::move(what), std::nullopt);
    };
    auto lost = [&]() {
        give_up(w);
        return WsClosed(describe(im.timed_out ? beast::error::timeout : ec), std::nullopt);
    };
    // Until `want` bytes are held from `begin` on (more if they come).
    auto fill = [&](std::size_t want) -> asio::awaitable<bool> {
        if (w.begin > 0) {
            std::memmove(w.in.data(), w.in.data() + w.begin, w.end - w.begin);
            w.end -= w.begin;
            w.begin = 0;
        }
        while (w.end < want) {
            const std::size_t n = co_await w.stream.receive(
                asio::buffer(w.in.data() + w.end, w.in.size() - w.end), ec);
            if (ec) co_return false;
            w.end += n;
            im.heard_now();
        }
        co_return true;
    };
    if (w.failed || !w.stream.socket().is_open()) {
        ec = asio::error::operation_aborted;
        throw lost();
    }
    bool in_message = false, text = true;
    std::uint64_t size = 0, frames = 0;
    for (;;) {
        ws::Header h;
        ws::Fault fault;
        const std::size_t missing =
            ws::parse_header(w.in.data() + w.begin, w.end - w.begin, h, fault);
        if (missing > 0) {
            if (!co_await fill(w.end - w.begin + missing)) throw lost();
            continue;
        }
        if (fault != ws::Fault::None) co_await refuse(1002, describe(fault_error(fault)));
        if (h.control()) {
            const std::size_t whole = h.header_size + static_cast<std::size_t>(h.length);
            if (w.end - w.begin < whole) {
                if (!co_await fill(whole)) throw lost();
                continue;
            }
            if (!control_allowed(w)) co_await refuse(1008, "troppi frame di controllo");
            const unsigned char* payload = w.in.data() + w.begin + h.header_size;
            const std::size_t n = static_cast<std::size_t>(h.length);
            // Copied: answering may wait, and the buffer may move meanwhile.
            unsigned char copy[125];
            std::memcpy(copy, payload, n);
            w.begin += whole;
            im.heard_now();
            if (h.opcode == ws::PING) {
                if (!w.sent_close) co_await send_control(im, ws::PONG, copy, n);
                co_await fair_turn(w);
                continue;
            }
            if (h.opcode == ws::PONG) {
                co_await fair_turn(w);
                continue;
            }
            // The peer's close frame: checked, answered with its own code, then the connection
            // ends from our side and the read waits for the peer's end (within the idle limit).
            int code = 0;
            if (n == 1) co_await refuse(1002, describe(websocket::error::bad_close_size));
            if (n >= 2) {
                code = (copy[0] << 8) | copy[1];
                if (!ws::valid_close_code(static_cast<unsigned>(code)))
                    co_await refuse(1002, describe(websocket::error::bad_close_code));
                if (!ws::valid_utf8({reinterpret_cast<const char*>(copy) + 2, n - 2}))
                    co_await refuse(1002, describe(websocket::error::bad_close_payload));
            }
            w.got_close = true;
            _bound_close();
            if (!w.sent_close) co_await send_close_frame(im, code);
            co_await w.stream.end_sending();
            // Until the peer ends the connection, or the close's bound does: what it sends
            // now proves nothing, so it does not count as being heard.
            for (;;) {
                boost::system::error_code ignored;
                unsigned char sink[4096];
                co_await w.stream.receive(asio::buffer(sink), ignored);
                if (ignored) break;
                co_await fair_turn(w);
            }
            give_up(w);
            throw WsClosed("codice " + std::to_string(code), code);
        }
        // A data frame: the first of a message, or one that continues it.
        if (h.opcode == ws::CONTINUATION ? !in_message : in_message)
            co_await refuse(1002, describe(in_message ? websocket::error::bad_data_frame
                                                      : websocket::error::bad_continuation));
        if (!in_message) text = h.opcode == ws::TEXT;
        if (size + h.length > w.max_message)  // no overflow: a length is below 2^63
            co_await refuse(1009, describe(websocket::error::message_too_big));
        if (++frames > MAX_FRAGMENTS) co_await refuse(1008, "messaggio in troppi frammenti");
        const std::size_t n = static_cast<std::size_t>(h.length);
        if (!in_message && h.fin && w.end - w.begin >= h.header_size + n) {
            // A whole message already here: handed out where it lies.
            const char* data = reinterpret_cast<const char*>(w.in.data() + w.begin + h.header_size);
            w.begin += h.header_size + n;
            const std::string_view view(data, n);
            if (text && !ws::valid_utf8(view))
                co_await refuse(1007, describe(websocket::error::bad_frame_payload));
            co_return View{text, view};
        }
        w.begin += h.header_size;
        for (std::size_t left = n; left > 0;) {
            if (w.begin < w.end) {
                const std::size_t take = std::min(left, w.end - w.begin);
                std::memcpy(im.buffer.prepare(take).data(), w.in.data() + w.begin, take);
                im.buffer.commit(take);
                w.begin += take;
                left -= take;
            } else if (left >= READ_AHEAD / 2) {
                // The rest of a big payload goes straight where the message is put together.
                const std::size_t got = co_await w.stream.receive(im.buffer.prepare(left), ec);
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
            // Each piece counts towards the turn: a peer that never finishes its message
            // must not keep the loop to itself.
            co_await fair_turn(w);
            continue;
        }
        const auto bytes = im.buffer.cdata();
        const std::string_view view(static_cast<const char*>(bytes.data()), bytes.size());
        if (text && !ws::valid_utf8(view))
            co_await refuse(1007, describe(websocket::error::bad_frame_payload));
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
    co_await fair_turn(*_impl->wire);
    const bool ok =
        co_await write_frame(*_impl->wire, text ? ws::TEXT : ws::BINARY,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size());
    give_turn(*_impl);
    co_return ok;
}

void WsLink::check(std::chrono::milliseconds limit) {
    if (!is_open()) return;
    const auto now = Clock::now();
    _impl->check_from = now;
    _impl->check_until = now + limit;
    _impl->ping_in_flight = false;  // a ping of before the change may never be answered
    _ping();
    if (_impl->watch) _impl->watch->cancel();  // it looks again, with the check's deadline
}

void WsLink::close_now() {
    _impl->wire->stream.shut();
    if (_impl->turn) _impl->turn->cancel();
}

asio::awaitable<void> WsLink::close(int code) {
    auto self = shared_from_this();
    if (!is_open()) co_return;
    // A send held by a peer that does not read would keep the close frame waiting for ever:
    // at the bound the socket is shut, which ends the held send and this wait alike.
    _bound_close();
    co_await send_close_frame(*_impl, code);
    // A link nobody reads waits here for the peer's answer and end, within the idle limit (the
    // watch ends it then; with none, it waits for nothing); a link that is read leaves them to
    // its reader.
    if (!_impl->wire->read_once && _impl->idle.count() > 0) {
        try {
            for (;;) co_await read_view();
        } catch (const WsClosed&) {
        }
    }
}

bool WsLink::is_open() const {
    const Wire& w = *_impl->wire;
    return w.stream.socket().is_open() && !w.failed && !w.sent_close && !w.got_close;
}

}  // namespace kc::net
