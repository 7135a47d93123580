// The WebSocket client against peers on loopback: a close frame followed at once by a reset,
// senders that wait their turn while the link goes away, and liveness judged only while read
// and by what arrives, even in the middle of a message.
#include "net/websocket.h"

#include "net/loop.h"
#include "support/on_loop.h"
#include "standins/http_standin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kc::test::on_loop;

namespace {

// A server written by hand: it accepts the upgrade and then runs `after` on the socket, so a
// test can send exactly the bytes it wants, when it wants.
class HandPeer {
  public:
    explicit HandPeer(std::function<void(asio::ip::tcp::socket&)> after)
        : _acceptor(_io, {asio::ip::make_address("127.0.0.1"), 0}), _after(std::move(after)) {
        _thread = std::thread([this] { serve(); });
    }
    ~HandPeer() { _thread.join(); }
    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(_acceptor.local_endpoint().port()) + "/";
    }

  private:
    void serve() {
        asio::ip::tcp::socket s(_io);
        _acceptor.accept(s);
        asio::streambuf buf;
        asio::read_until(s, buf, "\r\n\r\n");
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
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            std::string(reinterpret_cast<char*>(accept), static_cast<std::size_t>(n)) + "\r\n\r\n";
        asio::write(s, asio::buffer(reply));
        _after(s);
    }
    asio::io_context _io;
    asio::ip::tcp::acceptor _acceptor;
    std::function<void(asio::ip::tcp::socket&)> _after;
    std::thread _thread;
};

// Sends a close frame with `code` and resets the connection at once, as some web servers do.
std::function<void(asio::ip::tcp::socket&)> close_then_reset(int code) {
    return [code](asio::ip::tcp::socket& s) {
        std::this_thread::sleep_for(50ms);
        const unsigned char frame[] = {0x88, 0x02, static_cast<unsigned char>(code >> 8),
                                       static_cast<unsigned char>(code & 0xFF)};
        asio::write(s, asio::buffer(frame));
        s.set_option(asio::socket_base::linger(true, 0));  // closing now sends a reset
        s.close();
    };
}

// A stand-in WebSocket server that keeps the peer of the link it accepted; `first` runs on
// that peer as soon as the link is open.
struct AcceptedPeer {
    explicit AcceptedPeer(std::function<void(kc::standins::WsPeer&)> first) {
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

TEST(WsLink, ThePeersCloseCodeCountsEvenWhenAResetFollowsIt) {
    kc::net::BridgeLoop loop;
    loop.start();
    for (int code : {4401, 4403, 1011}) {
        HandPeer peer(close_then_reset(code));
        const auto seen = on_loop(loop, [](std::string url) -> asio::awaitable<std::optional<int>> {
            auto link = co_await kc::net::WsLink::open(url, {}, nullptr, {});
            try {
                for (;;) co_await link->read();
            } catch (const kc::net::WsClosed& e) {
                co_return e.close_code;
            }
        }(peer.url()));
        EXPECT_EQ(seen, code);
    }
}

TEST(WsLink, WaitingSendersAllReturnWhenTheLinkGoesAway) {
    kc::net::BridgeLoop loop;
    loop.start();
    // It never reads: the first big send fills the socket and waits.
    AcceptedPeer peer([](kc::standins::WsPeer& p) { p.go_silent(); });
    std::shared_ptr<kc::net::WsLink> link =
        on_loop(loop, kc::net::WsLink::open(peer.url(), {}, nullptr, {}));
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

TEST(WsLink, LivenessCountsOnlyWhileTheLinkIsRead) {
    kc::net::BridgeLoop loop;
    loop.start();
    AcceptedPeer peer([](kc::standins::WsPeer& p) { p.send("hello"); });
    kc::net::WsOptions options;
    options.idle_timeout = 300ms;
    std::shared_ptr<kc::net::WsLink> link =
        on_loop(loop, kc::net::WsLink::open(peer.url(), {}, nullptr, options));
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
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(is_open());
    peer.get()->send("meanwhile");
    EXPECT_EQ(read_one(2s), "meanwhile");

    // Read while the peer sends nothing but answers the pings: the link stays.
    std::thread later([&] {
        std::this_thread::sleep_for(1s);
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
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 900ms);
    loop.schedule([link] { link->close_now(); });
}

TEST(WsLink, AMessageStillArrivingKeepsTheLinkAliveThenSilenceEndsIt) {
    kc::net::BridgeLoop loop;
    loop.start();
    // One 64 KiB frame trickled out over about 1.6 s, five idle limits; the peer never reads,
    // so none of the link's pings is answered: only the arriving bytes show it is alive.
    constexpr std::size_t size = 64 * 1024, pieces = 16;
    HandPeer peer([](asio::ip::tcp::socket& s) {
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
            auto link = co_await kc::net::WsLink::open(url, {}, nullptr, o);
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

TEST(WsLink, APeerThatNeverEndsTheConnectionAfterItsCloseFrameIsLeftWithinTheIdleLimit) {
    kc::net::BridgeLoop loop;
    loop.start();
    // The close handshake completes, but the peer keeps the TCP connection open (as a proxy
    // in front of a relay may): the read waits for an end that never comes.
    HandPeer peer([](asio::ip::tcp::socket& s) {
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
                auto link = co_await kc::net::WsLink::open(url, {}, nullptr, options);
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
TEST(WsLink, ABurstOfFramesComesOutWholeHoweverTheSegmentsFall) {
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
    for (std::size_t segment : {std::size_t{0}, std::size_t{1000}, std::size_t{4099},
                                std::size_t{65537}}) {
        HandPeer peer([&bytes, segment](asio::ip::tcp::socket& s) {
            s.set_option(asio::ip::tcp::no_delay(true));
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
            auto link = co_await kc::net::WsLink::open(url, {}, nullptr, {});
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
            EXPECT_EQ(seen.got[i].text, sent[i].text) << "message " << i << ", segments of "
                                                      << segment;
            EXPECT_TRUE(seen.got[i].data == sent[i].data)
                << "message " << i << " (" << sent[i].data.size() << " bytes), segments of "
                << segment;
        }
        EXPECT_EQ(seen.code, 4000) << "segments of " << segment;
    }
}
