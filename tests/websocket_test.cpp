// The WebSocket client against peers on loopback, each case over plain TCP and over TLS: a close
// frame followed at once by a reset, senders that wait their turn while the link goes away,
// liveness judged only while read and by what arrives, even in the middle of a message, frames
// cut across TLS records and many in one, peers that flood, closes that must end in time, and
// the byte stream under the frames on its own.
#include "net/websocket.h"
#include "net/ws_stream.h"

#include "net/loop.h"
#include "net/tls.h"
#include "support/on_loop.h"
#include "support/test_ca.h"
#include "standins/http_standin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kc::test::on_loop;

namespace {

// The byte stream a hand-written server talks on: the accepted socket, or TLS over it.
class PeerStream {
  public:
    PeerStream(asio::ip::tcp::socket& s, asio::ssl::stream<asio::ip::tcp::socket&>* tls)
        : _s(s), _tls(tls) {}
    template <class Buffers>
    std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
        return _tls ? _tls->write_some(b, ec) : _s.write_some(b, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
        return _tls ? _tls->write_some(b) : _s.write_some(b);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
        return _tls ? _tls->read_some(b, ec) : _s.read_some(b, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
        return _tls ? _tls->read_some(b) : _s.read_some(b);
    }
    asio::ip::tcp::socket& socket() { return _s; }

  private:
    asio::ip::tcp::socket& _s;
    asio::ssl::stream<asio::ip::tcp::socket&>* _tls;
};

// Every case runs over both kinds of link.
class WsLinkOver : public testing::TestWithParam<bool> {
  protected:
    bool tls() const { return GetParam(); }
};

// The client's context: the test CA's roots, as the agent's own context is built.
std::shared_ptr<asio::ssl::context> client_tls() {
    return kc::net::make_tls_context(kc::test::ca_file());
}

// A server written by hand: it accepts the upgrade and then runs `after` on the stream, so a
// test can send exactly the bytes it wants, when it wants. Over TLS each write is a record of
// its own (up to 16 KiB), so the test also decides how frames fall into records.
// `answer` builds the reply to the upgrade from the Sec-WebSocket-Accept value it should carry.
std::string switching(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

class HandPeer {
  public:
    HandPeer(bool tls, std::function<void(PeerStream&)> after,
             std::function<std::string(const std::string&)> answer = switching)
        : _acceptor(_io, {asio::ip::make_address("127.0.0.1"), 0}),
          _after(std::move(after)),
          _answer(std::move(answer)) {
        if (tls) {
            _tls.emplace(asio::ssl::context::tls_server);
            _tls->use_certificate_chain_file(kc::test::server_tls().cert_chain.string());
            _tls->use_private_key_file(kc::test::server_tls().key.string(),
                                       asio::ssl::context::pem);
        }
        _thread = std::thread([this] { serve(); });
    }
    ~HandPeer() { _thread.join(); }
    std::string url() const {
        return (_tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") +
               std::to_string(_acceptor.local_endpoint().port()) + "/";
    }

  private:
    void serve() {
        asio::ip::tcp::socket s(_io);
        _acceptor.accept(s);
        std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls;
        if (_tls) {
            tls.emplace(s, *_tls);
            boost::system::error_code ec;
            tls->handshake(asio::ssl::stream_base::server, ec);
            if (ec) return;
        }
        PeerStream stream(s, tls ? &*tls : nullptr);
        asio::streambuf buf;
        asio::read_until(stream, buf, "\r\n\r\n");
        std::string request(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        const auto at = request.find("Sec-WebSocket-Key: ");
        const auto end = request.find("\r\n", at);
        const std::string key =
            request.substr(at + 19, end - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char sha[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sha);
        unsigned char accept[64];
        const int n = EVP_EncodeBlock(accept, sha, SHA_DIGEST_LENGTH);
        const std::string reply =
            _answer(std::string(reinterpret_cast<char*>(accept), static_cast<std::size_t>(n)));
        asio::write(stream, asio::buffer(reply));
        _after(stream);
    }
    asio::io_context _io;
    asio::ip::tcp::acceptor _acceptor;
    std::optional<asio::ssl::context> _tls;
    std::function<void(PeerStream&)> _after;
    std::function<std::string(const std::string&)> _answer;
    std::thread _thread;
};

// Sends a close frame with `code` and resets the connection at once, as some web servers do.
std::function<void(PeerStream&)> close_then_reset(int code) {
    return [code](PeerStream& s) {
        std::this_thread::sleep_for(50ms);
        const unsigned char frame[] = {0x88, 0x02, static_cast<unsigned char>(code >> 8),
                                       static_cast<unsigned char>(code & 0xFF)};
        // Out at once: held back by Nagle behind an unanswered segment, the reset below would
        // throw the close away before it left (seen once under ThreadSanitizer).
        s.socket().set_option(asio::ip::tcp::no_delay(true));
        asio::write(s, asio::buffer(frame));
        s.socket().set_option(asio::socket_base::linger(true, 0));  // closing now sends a reset
        s.socket().close();
    };
}

// A stand-in WebSocket server that keeps the peer of the link it accepted; `first` runs on
// that peer as soon as the link is open.
struct AcceptedPeer {
    AcceptedPeer(bool tls, std::function<void(kc::standins::WsPeer&)> first)
        : server(kc::standins::HttpStandIn::Options{
              .tls = tls ? std::optional(kc::test::server_tls()) : std::nullopt}) {
        kc::standins::WsHandlers h;
        h.on_open = [this, first](std::shared_ptr<kc::standins::WsPeer> p) {
            first(*p);
            std::lock_guard l(mu);
            peer = std::move(p);
        };
        server.ws_route("/ws", h);
    }
    std::shared_ptr<kc::standins::WsPeer> get() {
        std::lock_guard l(mu);
        return peer;
    }
    std::string url() const { return server.base_url() + "/ws"; }

    kc::standins::HttpStandIn server;
    std::mutex mu;
    std::shared_ptr<kc::standins::WsPeer> peer;
};

}  // namespace

TEST_P(WsLinkOver, ThePeersCloseCodeCountsEvenWhenAResetFollowsIt) {
    kc::net::BridgeLoop loop;
    loop.start();
    for (int code : {4401, 4403, 1011}) {
        HandPeer peer(tls(), close_then_reset(code));
        const auto seen = on_loop(loop, [](std::string url) -> asio::awaitable<std::optional<int>> {
            auto link = co_await kc::net::WsLink::open(url, {}, client_tls(), {});
            try {
                for (;;) co_await link->read();
            } catch (const kc::net::WsClosed& e) {
                co_return e.close_code;
            }
        }(peer.url()));
        EXPECT_EQ(seen, code);
    }
}

TEST_P(WsLinkOver, WaitingSendersAllReturnWhenTheLinkGoesAway) {
    kc::net::BridgeLoop loop;
    loop.start();
    // It never reads: the first big send fills the socket and waits.
    AcceptedPeer peer(tls(), [](kc::standins::WsPeer& p) { p.go_silent(); });
    std::shared_ptr<kc::net::WsLink> link =
        on_loop(loop, kc::net::WsLink::open(peer.url(), {}, client_tls(), {}));
    std::atomic<int> returned{0}, failed{0};
    for (int i = 0; i < 4; ++i) {
        asio::post(loop.io(), [&, link] {
            asio::co_spawn(
                loop.io(),
                [&, link]() -> asio::awaitable<void> {
                    std::string big(24 * 1024 * 1024, 'x');
                    const bool ok = co_await link->send(std::move(big));
                    if (!ok) ++failed;
                    ++returned;
                },
                asio::detached);
        });
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(returned.load(), 0);  // the first waits on the full socket, the rest on their turn
    ASSERT_TRUE(peer.get());
    peer.get()->drop();
    const auto end = Clock::now() + 5s;
    while (returned.load() < 4 && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(returned.load(), 4);
    EXPECT_GE(failed.load(), 3);
}

TEST_P(WsLinkOver, LivenessCountsOnlyWhileTheLinkIsRead) {
    kc::net::BridgeLoop loop;
    loop.start();
    AcceptedPeer peer(tls(), [](kc::standins::WsPeer& p) { p.send("hello"); });
    kc::net::WsOptions options;
    // Wide enough that a pong late by a scheduling hiccup (seen under Wine) is no silence.
    options.idle_timeout = 500ms;
    std::shared_ptr<kc::net::WsLink> link =
        on_loop(loop, kc::net::WsLink::open(peer.url(), {}, client_tls(), options));
    auto is_open = [&] {
        std::promise<bool> p;
        loop.schedule([&] { p.set_value(link->is_open()); });
        return p.get_future().get();
    };
    // The promise is shared: a read still pending when the wait gives up must not outlive it.
    auto read_one = [&](std::chrono::milliseconds limit) {
        auto got = std::make_shared<std::promise<std::string>>();
        loop.schedule([&loop, &link, got] {
            asio::co_spawn(
                loop.io(),
                [link, got]() -> asio::awaitable<void> {
                    try {
                        auto m = co_await link->read();
                        got->set_value(m.data);
                    } catch (const kc::net::WsClosed& e) {
                        got->set_value(std::string("closed: ") + e.what());
                    }
                },
                asio::detached);
        });
        auto f = got->get_future();
        if (f.wait_for(limit) != std::future_status::ready) return std::string("no answer");
        return f.get();
    };

    // After a first message, nobody reads the link for several time-outs (its owner waits on
    // something else): it stays, and what the peer sent meanwhile is read afterwards.
    EXPECT_EQ(read_one(2s), "hello");
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(is_open());
    peer.get()->send("meanwhile");
    EXPECT_EQ(read_one(2s), "meanwhile");

    // Read while the peer sends nothing but answers the pings: the link stays.
    std::thread later([&] {
        std::this_thread::sleep_for(1500ms);
        peer.get()->send("later");
    });
    EXPECT_EQ(read_one(3s), "later");
    later.join();

    // A peer that no longer answers is given up within the bound while the link is read.
    peer.get()->go_silent();
    std::promise<bool> sent;
    loop.schedule([&] {
        asio::co_spawn(
            loop.io(),
            [&]() -> asio::awaitable<void> { sent.set_value(co_await link->send("last")); },
            asio::detached);
    });
    ASSERT_TRUE(sent.get_future().get());
    std::this_thread::sleep_for(100ms);  // the peer has read "last" and stopped
    const auto t0 = Clock::now();
    EXPECT_EQ(read_one(3s), "closed: timed out");
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 1500ms);
    loop.schedule([link] { link->close_now(); });
}

TEST_P(WsLinkOver, AMessageStillArrivingKeepsTheLinkAliveThenSilenceEndsIt) {
    kc::net::BridgeLoop loop;
    loop.start();
    // One 64 KiB frame trickled out over about 1.6 s, five idle limits; the peer never reads,
    // so none of the link's pings is answered: only the arriving bytes show it is alive.
    constexpr std::size_t size = 64 * 1024, pieces = 16;
    HandPeer peer(tls(), [](PeerStream& s) {
        unsigned char head[10] = {0x81, 127};
        for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
        boost::system::error_code ec;
        asio::write(s, asio::buffer(head), ec);
        const std::string piece(size / pieces, 'x');
        for (std::size_t i = 0; i < pieces && !ec; ++i) {
            std::this_thread::sleep_for(100ms);
            asio::write(s, asio::buffer(piece), ec);
        }
        // Then silence until the link gives up; what it sends is read and dropped unanswered.
        char sink[4096];
        while (!ec) s.read_some(asio::buffer(sink), ec);
    });
    kc::net::WsOptions options;
    options.idle_timeout = 300ms;
    struct Seen {
        std::string first, second;
        Clock::duration quiet_for{};
    };
    const auto seen =
        on_loop(loop, [](std::string url, kc::net::WsOptions o) -> asio::awaitable<Seen> {
            auto link = co_await kc::net::WsLink::open(url, {}, client_tls(), o);
            Seen r;
            auto read = [&]() -> asio::awaitable<std::string> {
                try {
                    co_return std::to_string((co_await link->read()).data.size()) + " bytes";
                } catch (const kc::net::WsClosed& e) {
                    co_return std::string("closed: ") + e.what();
                }
            };
            r.first = co_await read();
            const auto t0 = Clock::now();
            r.second = co_await read();
            r.quiet_for = Clock::now() - t0;
            co_return r;
        }(peer.url(), options));
    EXPECT_EQ(seen.first, std::to_string(size) + " bytes");
    EXPECT_EQ(seen.second, "closed: timed out");
    EXPECT_GE(seen.quiet_for, 250ms);
    EXPECT_LT(seen.quiet_for, 900ms);
}

TEST_P(WsLinkOver, APeerThatNeverEndsTheConnectionAfterItsCloseFrameIsLeftWithinTheIdleLimit) {
    kc::net::BridgeLoop loop;
    loop.start();
    // The close handshake completes, but the peer keeps the TCP connection open (as a proxy
    // in front of a relay may): the read waits for an end that never comes.
    HandPeer peer(tls(), [](PeerStream& s) {
        const unsigned char frame[] = {0x88, 0x02, 4401 >> 8, 4401 & 0xFF};
        boost::system::error_code ec;
        asio::write(s, asio::buffer(frame), ec);
        char sink[4096];
        while (!ec) s.read_some(asio::buffer(sink), ec);  // until the link lets go
    });
    kc::net::WsOptions options;
    options.idle_timeout = 300ms;
    auto ended = std::make_shared<std::promise<std::optional<int>>>();
    auto f = ended->get_future();
    loop.schedule([&loop, url = peer.url(), options, ended] {
        asio::co_spawn(
            loop.io(),
            [url, options, ended]() -> asio::awaitable<void> {
                auto link = co_await kc::net::WsLink::open(url, {}, client_tls(), options);
                try {
                    for (;;) co_await link->read();
                } catch (const kc::net::WsClosed& e) {
                    ended->set_value(e.close_code);
                }
            },
            asio::detached);
    });
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready) << "the read never ended";
    EXPECT_EQ(f.get(), 4401);  // the peer's close code still decides
}

namespace {

// One unmasked server frame.
std::string server_frame(unsigned opcode, bool fin, std::string_view payload) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const std::size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(n);
    } else if (n < 65536) {
        f += static_cast<char>(126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
    }
    f += payload;
    return f;
}

std::string pattern(std::size_t n, char seed) {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
    return s;
}

}  // namespace

// A plain link reads ahead of the frames it parses: whatever way a burst is cut into segments,
// every message comes out whole and in order, then the peer's close code.
TEST_P(WsLinkOver, ABurstOfFramesComesOutWholeHoweverTheSegmentsFall) {
    std::vector<kc::net::WsMessage> sent;
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        sent.push_back({true, "m" + std::to_string(i)});
        bytes += server_frame(0x1, true, sent.back().data);
    }
    // 100 000 bytes in 4 KiB fragments, a ping between two of them.
    sent.push_back({true, pattern(100000, 1)});
    for (std::size_t at = 0, k = 0; at < 100000; at += 4096, ++k) {
        const auto piece = std::string_view(sent.back().data).substr(at, 4096);
        bytes += server_frame(k == 0 ? 0x1 : 0x0, at + 4096 >= 100000, piece);
        if (k == 3) bytes += server_frame(0x9, true, "are you there");
    }
    sent.push_back({false, pattern(40000, 2)});  // one frame, read past the buffer
    bytes += server_frame(0x2, true, sent.back().data);
    sent.push_back({true, pattern(70000, 3)});  // one frame, larger than the buffer
    bytes += server_frame(0x1, true, sent.back().data);
    sent.push_back({true, "end"});
    bytes += server_frame(0x1, true, "end");
    bytes += server_frame(0x8, true, std::string{"\x0f\xa0", 2});  // 4000

    kc::net::BridgeLoop loop;
    loop.start();
    for (std::size_t segment :
         {std::size_t{0}, std::size_t{1000}, std::size_t{4099}, std::size_t{65537}}) {
        HandPeer peer(tls(), [&bytes, segment](PeerStream& s) {
            s.socket().set_option(asio::ip::tcp::no_delay(true));
            boost::system::error_code ec;
            const std::size_t step = segment ? segment : bytes.size();
            for (std::size_t at = 0; at < bytes.size() && !ec; at += step)
                asio::write(s, asio::buffer(bytes.data() + at, std::min(step, bytes.size() - at)),
                            ec);
            // The link answers the ping and the close; the connection ends once its close
            // frame is here, as a server ends it.
            std::string in;
            for (std::size_t at = 0; !ec;) {
                char chunk[4096];
                in.append(chunk, s.read_some(asio::buffer(chunk), ec));
                while (!ec && in.size() >= at + 2 && in.size() >= at + 6 + (in[at + 1] & 0x7F)) {
                    if ((in[at] & 0x0F) == 0x8) ec = asio::error::eof;
                    at += 6 + (in[at + 1] & 0x7F);  // masked, and short: pong and close only
                }
            }
        });
        struct Seen {
            std::vector<kc::net::WsMessage> got;
            std::optional<int> code;
        };
        const auto seen = on_loop(loop, [](std::string url) -> asio::awaitable<Seen> {
            auto link = co_await kc::net::WsLink::open(url, {}, client_tls(), {});
            Seen s;
            try {
                for (;;) s.got.push_back(co_await link->read());
            } catch (const kc::net::WsClosed& e) {
                s.code = e.close_code;
            }
            co_return s;
        }(peer.url()));
        ASSERT_EQ(seen.got.size(), sent.size()) << "segments of " << segment;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(seen.got[i].text, sent[i].text)
                << "message " << i << ", segments of " << segment;
            EXPECT_TRUE(seen.got[i].data == sent[i].data)
                << "message " << i << " (" << sent[i].data.size() << " bytes), segments of "
                << segment;
        }
        EXPECT_EQ(seen.code, 4000) << "segments of " << segment;
    }
}

namespace {

// One frame from the client, unmasked; nullopt when the connection ends first.
struct ClientFrame {
    unsigned opcode = 0;
    std::string payload;
};
std::optional<ClientFrame> read_client_frame(PeerStream& s) {
    boost::system::error_code ec;
    unsigned char head[2];
    asio::read(s, asio::buffer(head), ec);
    if (ec) return std::nullopt;
    std::uint64_t len = head[1] & 0x7F;
    if (len >= 126) {
        unsigned char ext[8];
        const std::size_t n = len == 126 ? 2 : 8;
        asio::read(s, asio::buffer(ext, n), ec);
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    unsigned char key[4];
    asio::read(s, asio::buffer(key), ec);
    ClientFrame f;
    f.opcode = head[0] & 0x0F;
    f.payload.resize(len);
    asio::read(s, asio::buffer(f.payload), ec);
    if (ec) return std::nullopt;
    for (std::size_t i = 0; i < len; ++i)
        f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    return f;
}

// The code of the client's next close frame (skipping other frames); -1 when none came.
int client_close_code(PeerStream& s) {
    while (auto f = read_client_frame(s)) {
        if (f->opcode != 0x8) continue;
        if (f->payload.size() < 2) return 0;
        return (static_cast<unsigned char>(f->payload[0]) << 8) |
               static_cast<unsigned char>(f->payload[1]);
    }
    return -1;
}

}  // namespace

// What a server may not send ends the link: the link's close frame says why, the read ends
// with no close code of the peer's, and what came before the fault was delivered.
TEST_P(WsLinkOver, AFrameTheLinkRefusesEndsItWithTheCloseCodeForTheFault) {
    struct Case {
        const char* name;
        std::string bytes;
        int code;
    };
    const Case cases[] = {
        {"a masked frame", std::string("\x81\x81\x01\x02\x03\x04\x79", 7), 1002},
        {"a reserved bit", server_frame(0x1, true, "x").replace(0, 1, "\xC1"), 1002},
        {"an unknown opcode", server_frame(0x3, true, "x"), 1002},
        {"a ping in pieces", server_frame(0x9, false, "x"), 1002},
        {"a continuation with nothing to continue", server_frame(0x0, true, "x"), 1002},
        {"a new message inside another",
         server_frame(0x1, false, "a") + server_frame(0x1, true, "b"), 1002},
        {"a close code no peer may send", server_frame(0x8, true, std::string("\x03\xED", 2)),
         1002},
        {"a close frame of one byte", server_frame(0x8, true, "x"), 1002},
        {"text that is not UTF-8", server_frame(0x1, true, "\xC3("), 1007},
        {"UTF-8 cut by a fragment and never finished",
         server_frame(0x1, false, "ab\xE2\x82") + server_frame(0x0, true, "x"), 1007},
        {"a message over the limit", server_frame(0x2, true, std::string(2000, 'x')), 1009},
        {"fragments over the limit",
         server_frame(0x2, false, std::string(600, 'x')) +
             server_frame(0x0, true, std::string(600, 'x')),
         1009},
    };
    kc::net::BridgeLoop loop;
    loop.start();
    for (const auto& c : cases) {
        std::promise<int> sent_code;
        const std::string bytes = server_frame(0x1, true, "before") + c.bytes;
        HandPeer peer(tls(), [&](PeerStream& s) {
            asio::write(s, asio::buffer(bytes));
            sent_code.set_value(client_close_code(s));
        });
        kc::net::WsOptions options;
        options.max_message = 1000;
        struct Seen {
            std::vector<std::string> got;
            std::optional<int> code = -1;
        };
        const auto seen =
            on_loop(loop, [](std::string url, kc::net::WsOptions o) -> asio::awaitable<Seen> {
                auto link = co_await kc::net::WsLink::open(url, {}, client_tls(), o);
                Seen r;
                try {
                    for (;;) r.got.push_back((co_await link->read()).data);
                } catch (const kc::net::WsClosed& e) {
                    r.code = e.close_code;
                }
                co_return r;
            }(peer.url(), options));
        EXPECT_EQ(seen.got, std::vector<std::string>{"before"}) << c.name;
        EXPECT_EQ(seen.code, std::nullopt) << c.name;
        auto f = sent_code.get_future();
        ASSERT_EQ(f.wait_for(3s), std::future_status::ready) << c.name;
        EXPECT_EQ(f.get(), c.code) << c.name;
    }
}

// The server's answer to the upgrade is checked; frames it sends along with it are kept.
TEST_P(WsLinkOver, TheOpeningHandshakeIsCheckedAndFramesRightBehindItAreKept) {
    kc::net::BridgeLoop loop;
    loop.start();
    auto open = [&](HandPeer& peer) {
        return on_loop(loop, [](std::string url) -> asio::awaitable<std::string> {
            try {
                auto link = co_await kc::net::WsLink::open(url, {}, client_tls(), {});
                co_return "read " + (co_await link->read()).data;
            } catch (const kc::net::HttpError& e) {
                co_return std::string("refused: ") + e.what();
            }
        }(peer.url()));
    };
    auto idle = [](PeerStream& s) {
        boost::system::error_code ec;
        char sink[256];
        while (!ec) s.read_some(asio::buffer(sink), ec);
    };
    {
        HandPeer peer(tls(), idle, [](const std::string&) {
            return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\nno way");
        });
        EXPECT_EQ(open(peer), "refused: handshake rifiutato (HTTP 403)");
    }
    {
        HandPeer peer(tls(), idle, [](const std::string&) {
            return switching("dGhlIHNhbXBsZSBub25jZQ==");  // another key's answer
        });
        EXPECT_EQ(open(peer).rfind("refused: ", 0), 0u);
    }
    {
        HandPeer peer(tls(), idle, [](const std::string& accept) {
            return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                   accept + "\r\n\r\n";  // no Upgrade header
        });
        EXPECT_EQ(open(peer).rfind("refused: ", 0), 0u);
    }
    {
        HandPeer peer(tls(), idle, [](const std::string& accept) {
            return switching(accept) + server_frame(0x1, true, "early");
        });
        EXPECT_EQ(open(peer), "read early");
    }
}

// Closing a link nobody reads waits for the peer's answer, so the peer has let go of it when
// the caller opens the next one.
TEST_P(WsLinkOver, ClosingALinkNobodyReadsWaitsForThePeersAnswer) {
    std::promise<int> got;
    HandPeer peer(tls(), [&](PeerStream& s) {
        got.set_value(client_close_code(s));
        std::this_thread::sleep_for(200ms);
        asio::write(s, asio::buffer(server_frame(0x8, true, std::string("\x03\xE8", 2))));
        boost::system::error_code ec;
        char sink[256];
        while (!ec) s.read_some(asio::buffer(sink), ec);  // until the link ends its side
    });
    kc::net::BridgeLoop loop;
    loop.start();
    struct Seen {
        Clock::duration took{};
        bool open_after = true;
    };
    kc::net::WsOptions options;
    options.idle_timeout = 2s;
    const auto seen =
        on_loop(loop, [](std::string url, kc::net::WsOptions o) -> asio::awaitable<Seen> {
            auto link = co_await kc::net::WsLink::open(url, {}, client_tls(), o);
            Seen r;
            const auto t0 = Clock::now();
            co_await link->close(1000);
            r.took = Clock::now() - t0;
            r.open_after = link->is_open();
            co_return r;
        }(peer.url(), options));
    EXPECT_EQ(got.get_future().get(), 1000);
    EXPECT_GE(seen.took, 180ms);
    EXPECT_LT(seen.took, 1500ms);
    EXPECT_FALSE(seen.open_after);
}

// A link whose bytes are always ready never waits on the loop, and still lets the loop's other
// work run within a few dozen messages, reading as well as sending.
TEST_P(WsLinkOver, ALinkWithDataAlwaysReadyStillGivesTheLoopItsTurns) {
    constexpr int count = 5000;
    std::string burst;
    for (int i = 0; i < count; ++i) burst += server_frame(0x1, true, "m" + std::to_string(i));
    HandPeer peer(tls(), [&](PeerStream& s) {
        asio::write(s, asio::buffer(burst));
        boost::system::error_code ec;
        char sink[4096];
        while (!ec) s.read_some(asio::buffer(sink), ec);
    });
    kc::net::BridgeLoop loop;
    loop.start();
    struct Seen {
        int at = 0, read = 0, read_when_other_ran = -1, sent_when_other_ran = -1;
    };
    // Shared with the posted work, which may run after the reader has returned.
    const auto seen = on_loop(loop, [](std::string url) -> asio::awaitable<std::shared_ptr<Seen>> {
        auto ex = co_await asio::this_coro::executor;
        auto link = co_await kc::net::WsLink::open(url, {}, client_tls(), {});
        asio::steady_timer settle(ex, 300ms);  // the whole burst is here before the first read
        co_await settle.async_wait(asio::use_awaitable);
        auto r = std::make_shared<Seen>();
        asio::post(ex, [r] { r->read_when_other_ran = r->at; });
        for (; r->at < count; ++r->at) {
            const auto m = co_await link->read_view();
            if (m.data == "m" + std::to_string(r->at)) ++r->read;
        }
        r->at = 0;
        asio::post(ex, [r] { r->sent_when_other_ran = r->at; });
        for (; r->at < count; ++r->at) co_await link->send("s");
        link->close_now();
        co_return r;
    }(peer.url()));
    // Read on the test's thread once the loop has had a turn after the reader.
    std::promise<Seen> after;
    loop.schedule([&] { after.set_value(*seen); });
    const Seen s = after.get_future().get();
    EXPECT_EQ(s.read, count);
    EXPECT_GE(s.read_when_other_ran, 0);
    EXPECT_LT(s.read_when_other_ran, 100);
    EXPECT_GE(s.sent_when_other_ran, 0);
    EXPECT_LT(s.sent_when_other_ran, 100);
}

// A peer that floods (pings faster than any peer needs, or a message in endless pieces) is
// ended with 1008, and while its flood is read the loop's other work still gets its turns.
TEST_P(WsLinkOver, AFloodingPeerIsEndedAndNeverHoldsTheLoop) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string pings, pieces = server_frame(0x1, false, "a");
    for (int i = 0; i < 2000; ++i) pings += server_frame(0x9, true, "");
    for (int i = 0; i < 20000; ++i) pieces += server_frame(0x0, false, "");
    const Case cases[] = {{"pings", pings}, {"empty continuations", pieces}};
    kc::net::BridgeLoop loop;
    loop.start();
    for (const auto& c : cases) {
        std::promise<int> sent_code;
        const std::string bytes = server_frame(0x1, true, "before") + c.bytes;
        HandPeer peer(tls(), [&](PeerStream& s) {
            asio::write(s, asio::buffer(bytes));
            sent_code.set_value(client_close_code(s));
        });
        struct Seen {
            std::string first;
            std::optional<int> code = -1;
            bool other_ran_while_reading = false;
        };
        const auto seen = on_loop(loop, [](std::string url) -> asio::awaitable<Seen> {
            auto ex = co_await asio::this_coro::executor;
            auto link = co_await kc::net::WsLink::open(url, {}, client_tls(), {});
            auto r = std::make_shared<Seen>();
            r->first = (co_await link->read()).data;
            asio::steady_timer settle(ex, 300ms);  // the whole flood is here before the read
            co_await settle.async_wait(asio::use_awaitable);
            auto reading = std::make_shared<bool>(true);
            asio::post(ex, [r, reading] { r->other_ran_while_reading = *reading; });
            try {
                for (;;) co_await link->read();
            } catch (const kc::net::WsClosed& e) {
                r->code = e.close_code;
            }
            *reading = false;
            co_return *r;
        }(peer.url()));
        EXPECT_EQ(seen.first, "before") << c.name;
        EXPECT_EQ(seen.code, std::nullopt) << c.name;
        EXPECT_TRUE(seen.other_ran_while_reading) << c.name;
        auto f = sent_code.get_future();
        ASSERT_EQ(f.wait_for(3s), std::future_status::ready) << c.name;
        EXPECT_EQ(f.get(), 1008) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, WsLinkOver, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "Tls" : "Plain";
                         });

// A peer that stops reading but keeps sending holds our send for ever (its window is full): a
// close must still end within its bound, the held send abandoned and the socket shut.
TEST_P(WsLinkOver, ACloseEndsWithinItsBoundBehindASendThePeerHolds) {
    kc::net::BridgeLoop loop;
    loop.start();
    std::atomic<bool> stop{false};
    HandPeer peer(tls(), [&stop](PeerStream& s) {
        // Never reads; a small frame every 100 ms until the link is gone.
        const unsigned char frame[] = {0x81, 0x02, 'h', 'i'};
        boost::system::error_code ec;
        while (!ec && !stop) {
            asio::write(s, asio::buffer(frame), ec);
            std::this_thread::sleep_for(100ms);
        }
    });
    kc::net::WsOptions options;
    options.idle_timeout = 10s;  // far beyond the close's bound: only the close may end it
    options.close_timeout = 500ms;
    std::shared_ptr<kc::net::WsLink> link =
        on_loop(loop, kc::net::WsLink::open(peer.url(), {}, client_tls(), options));
    // A reader that keeps up with the peer's frames, as the node's local link task does.
    loop.schedule([&loop, link] {
        asio::co_spawn(
            loop.io(),
            [link]() -> asio::awaitable<void> {
                try {
                    for (;;) co_await link->read_view();
                } catch (...) {
                }
            },
            asio::detached);
    });
    // Sends that fill the socket's buffers and then wait on the peer.
    std::atomic<int> sends_ended{0};
    for (int i = 0; i < 4; ++i) {
        loop.schedule([&loop, link, &sends_ended] {
            asio::co_spawn(
                loop.io(),
                [link, &sends_ended]() -> asio::awaitable<void> {
                    co_await link->send(std::string(8 * 1024 * 1024, 'x'));
                    ++sends_ended;
                },
                asio::detached);
        });
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sends_ended.load(), 0);  // held indeed
    const auto t0 = Clock::now();
    on_loop(loop, [link]() -> asio::awaitable<bool> {
        co_await link->close(1000);
        co_return true;
    }());
    const auto took = Clock::now() - t0;
    // Its bound (500 ms) and a wide margin for a sanitizer's pace on a busy machine; held behind
    // the sends, it would last until the idle limit (10 s).
    EXPECT_LT(took, 5s);
    const auto end = Clock::now() + 3s;
    while (sends_ended.load() < 4 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sends_ended.load(), 4);
    stop = true;
}

// After the peer's close frame, bytes it keeps sending do not keep the link: only the close's
// own bound counts, not the idle limit that each byte would restart.
TEST_P(WsLinkOver, APeerThatKeepsSendingAfterItsCloseIsCutAtTheBound) {
    kc::net::BridgeLoop loop;
    loop.start();
    std::atomic<bool> stop{false};
    HandPeer peer(tls(), [&stop](PeerStream& s) {
        const unsigned char close[] = {0x88, 0x02, 0x03, 0xE8};
        boost::system::error_code ec;
        asio::write(s, asio::buffer(close), ec);
        const char junk[16] = {};
        while (!ec && !stop) {
            asio::write(s, asio::buffer(junk), ec);
            std::this_thread::sleep_for(50ms);
        }
    });
    kc::net::WsOptions options;
    options.idle_timeout = 400ms;  // restarted by every byte, it would never run out
    options.close_timeout = 800ms;
    const auto t0 = Clock::now();
    const auto code = on_loop(
        loop, [](std::string url, kc::net::WsOptions o) -> asio::awaitable<std::optional<int>> {
            auto link = co_await kc::net::WsLink::open(url, {}, client_tls(), o);
            try {
                for (;;) co_await link->read();
            } catch (const kc::net::WsClosed& e) {
                co_return e.close_code;
            }
        }(peer.url(), options));
    const auto took = Clock::now() - t0;
    stop = true;
    EXPECT_EQ(code, 1000);
    EXPECT_LT(took, 3s);
}

// The byte stream under the frames, alone: bytes out and back whole over the socket or TLS
// (certificate checked against the client's roots), and its sending side ended cleanly.
TEST_P(WsLinkOver, TheByteStreamCarriesBytesBothWays) {
    asio::io_context server_io;
    asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    const bool secure = tls();
    std::thread server([&] {
        asio::ip::tcp::socket s(server_io);
        acceptor.accept(s);
        std::optional<asio::ssl::context> ctx;
        std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> t;
        if (secure) {
            ctx.emplace(asio::ssl::context::tls_server);
            ctx->use_certificate_chain_file(kc::test::server_tls().cert_chain.string());
            ctx->use_private_key_file(kc::test::server_tls().key.string(), asio::ssl::context::pem);
            t.emplace(s, *ctx);
            t->handshake(asio::ssl::stream_base::server);
        }
        PeerStream p(s, t ? &*t : nullptr);
        std::string got(100000, '\0');
        asio::read(p, asio::buffer(got));
        std::reverse(got.begin(), got.end());
        asio::write(p, asio::buffer(got));
        // Then what the client's end of sending brings: the end of the stream.
        char more[16];
        boost::system::error_code ec;
        const std::size_t n = p.read_some(asio::buffer(more), ec);
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(ec) << "the client's end of sending did not arrive";
    });
    kc::net::BridgeLoop loop;
    loop.start();
    const std::string echoed =
        on_loop(loop, [](unsigned short port, bool secure) -> asio::awaitable<std::string> {
            auto ex = co_await asio::this_coro::executor;
            asio::ip::tcp::socket s(ex);
            co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                     asio::use_awaitable);
            kc::net::detail::ByteStream stream(std::move(s));
            auto ctx = client_tls();
            boost::system::error_code ec;
            if (secure) {
                stream.start_tls(*ctx, "127.0.0.1");
                co_await stream.handshake(ec);
                if (ec) co_return "handshake: " + ec.message();
            }
            std::string out(100000, 'a');
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
            if (!co_await stream.send(reinterpret_cast<const unsigned char*>(out.data()),
                                      out.size(), ec))
                co_return "send: " + ec.message();
            std::string back(out.size(), '\0');
            for (std::size_t got = 0; got < back.size();) {
                const std::size_t n =
                    co_await stream.receive(asio::buffer(back.data() + got, back.size() - got), ec);
                if (ec) co_return "receive: " + ec.message();
                got += n;
            }
            co_await stream.end_sending();
            std::reverse(back.begin(), back.end());
            co_return back == out ? std::string("same") : std::string("different");
        }(port, secure));
    server.join();
    EXPECT_EQ(echoed, "same");
}
