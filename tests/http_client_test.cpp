#include "net/http_client.h"
#include "net/loop.h"
#include "net/name_lookup.h"
#include "net/tls.h"
#include "standins/http_standin.h"
#include "standins/trickler.h"
#include "support/silent_dns.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_paths.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using kc::net::HttpClient;
using kc::net::HttpError;
using kc::net::HttpRequest;
using kc::standins::HttpStandIn;
using kc::standins::Reply;

namespace {

std::shared_ptr<HttpClient> client_trusting(const std::filesystem::path& ca) {
    std::string err;
    auto ctx = kc::net::make_tls_context(ca, &err);
    EXPECT_TRUE(err.empty()) << err;
    return std::make_shared<HttpClient>(ctx);
}

std::string failure_of(HttpClient& c, HttpRequest r) {
    try {
        c.request(std::move(r));
    } catch (const HttpError& e) {
        return e.what();
    }
    return "<no failure>";
}

}  // namespace

TEST(HttpClient, PostsJsonAndGetsWithQueryAndHeaders) {
    HttpStandIn server;
    server.reply("/api/x", Reply::json(201, R"({"ok": true})"));
    auto client = client_trusting(kc::test::ca_file());

    HttpRequest post;
    post.method = "POST";
    post.url = server.base_url() + "/api/x";
    post.body = R"({"email": "a@b.it"})";
    auto r = client->request(post);
    EXPECT_EQ(r.status, 201u);
    EXPECT_EQ(r.body, R"({"ok": true})");
    EXPECT_EQ(r.header("content-type"), "application/json");

    HttpRequest get;
    get.url =
        kc::net::with_query(server.base_url() + "/api/x", {{"product", "connect"}, {"q", "a b&c"}});
    get.headers = {{"Authorization", "Bearer tok"}};
    client->request(get);

    const auto seen = server.requests_to("/api/x");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, R"({"email": "a@b.it"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].header("Authorization").has_value());
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/api/x?product=connect&q=a%20b%26c");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[1].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpClient, HttpsVerifiesTheServerAgainstItsBundleOnly) {
    HttpStandIn good({.tls = kc::test::server_tls()});
    good.reply("/", Reply::json(200, "{}"));
    HttpStandIn wrong_name({.tls = kc::test::other_host_tls()});
    wrong_name.reply("/", Reply::json(200, "{}"));

    HttpStandIn expired({.tls = kc::test::expired_tls()});
    expired.reply("/", Reply::json(200, "{}"));

    auto trusting = client_trusting(kc::test::ca_file());
    EXPECT_EQ(trusting->request({.url = good.base_url() + "/"}).status, 200u);
    // A certificate from the trusted CA that names another host, or that has expired, is
    // refused before a byte of the request goes out.
    EXPECT_NE(failure_of(*trusting, {.url = wrong_name.base_url() + "/"}).find("TLS"),
              std::string::npos);
    EXPECT_NE(failure_of(*trusting, {.url = expired.base_url() + "/"}).find("TLS"),
              std::string::npos);
    EXPECT_TRUE(wrong_name.requests_to("/").empty());
    EXPECT_TRUE(expired.requests_to("/").empty());
    // The test CA is not in the Mozilla list: the program's own bundle refuses it.
    auto bundled = std::make_shared<HttpClient>(kc::net::make_tls_context(KC_SYSTEM_CA_FILE));
    EXPECT_NE(
        failure_of(*bundled, {.url = good.base_url() + "/"}).find("certificate verify failed"),
        std::string::npos);
    // A bundle that cannot be loaded trusts nothing.
    std::string err;
    auto none =
        std::make_shared<HttpClient>(kc::net::make_tls_context("/nonexistent/cacert.pem", &err));
    EXPECT_FALSE(err.empty());
    EXPECT_NE(failure_of(*none, {.url = good.base_url() + "/"}), "<no failure>");
    EXPECT_EQ(good.requests().size(), 1u);  // only the verified request got through
}

TEST(HttpClient, FailuresComeBackAsReadableErrors) {
    auto client = client_trusting(kc::test::ca_file());
    const auto closed = kc::standins::free_port();
    EXPECT_EQ(failure_of(*client, {.url = "http://127.0.0.1:" + std::to_string(closed) + "/"}),
              "Connection refused");

    HttpStandIn server;
    server.reply("/hang", Reply{.hang = true});
    server.reply("/drop", Reply{.drop = true});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(*client, {.url = server.base_url() + "/hang", .timeout = 200ms}),
              "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_NE(failure_of(*client, {.url = server.base_url() + "/drop"}), "<no failure>");
    EXPECT_NE(failure_of(*client, {.url = "ftp://127.0.0.1/x"}).find("schema"), std::string::npos);
}

TEST(HttpClient, TheLimitHoldsForTheWholeAnswerAndBodiesAreCapped) {
    auto client = client_trusting(kc::test::ca_file());
    // Every read gets a byte well within the limit; the answer as a whole never ends.
    kc::standins::Trickler trickle(std::chrono::milliseconds(50));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(
        failure_of(*client, {.url = "http://127.0.0.1:" + std::to_string(trickle.port()) + "/",
                             .timeout = 600ms}),
        "timed out");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 3s);

    HttpStandIn server;
    server.reply("/big", Reply::json(200, "\"" + std::string(2000, 'x') + "\""));
    EXPECT_NE(failure_of(*client, {.url = server.base_url() + "/big", .max_body = 1000}),
              "<no failure>");
    EXPECT_EQ(client->request({.url = server.base_url() + "/big", .max_body = 4000}).body.size(),
              2002u);
}

TEST(HttpClient, ANameLookupEndsAtTheLimitAndWhenItsTaskIsCancelled) {
    // The test namespace sends lookups to 127.0.0.1; a bound socket that never answers plays a
    // name server that has gone quiet (the resolver itself would give up after 2 s).
    ASSERT_NE(kc::test::read_file("/etc/resolv.conf").find("nameserver 127.0.0.1"),
              std::string::npos)
        << "run under scripts/isolated.sh";
    kc::test::SilentNameServer dns;
    auto client = client_trusting(kc::test::ca_file());
    kc::net::BridgeLoop loop;
    loop.start();

    struct Case {
        std::chrono::milliseconds limit;
        bool stop;  // the task is cancelled 200 ms in
        std::string failure;
    };
    // A cancelled lookup reads as the system's own text for an aborted operation.
    const std::string aborted =
        boost::asio::error::make_error_code(boost::asio::error::operation_aborted).message();
    const Case cases[] = {{300ms, false, "timed out"}, {30000ms, true, aborted}};
    for (const Case& c : cases) {
        boost::asio::cancellation_signal stop;
        std::promise<std::string> outcome;
        const auto t0 = std::chrono::steady_clock::now();
        boost::asio::co_spawn(
            loop.io(),
            [&]() -> boost::asio::awaitable<void> {
                HttpRequest req{.url = "http://kc-quiet-name.test:8080/", .timeout = c.limit};
                try {
                    co_await client->async_request(std::move(req));
                    outcome.set_value("<answered>");
                } catch (const HttpError& e) {
                    outcome.set_value(e.what());
                }
            },
            boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
        if (c.stop) {
            std::this_thread::sleep_for(200ms);
            boost::asio::post(loop.io(),
                              [&] { stop.emit(boost::asio::cancellation_type::terminal); });
        }
        auto f = outcome.get_future();
        ASSERT_EQ(f.wait_for(1500ms), std::future_status::ready) << c.failure;
        EXPECT_EQ(f.get(), c.failure);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << c.failure;
    }
}

TEST(HttpClient, ALoopEndsWithoutWaitingForANameLookupUnderWay) {
    // Quit during a sign-in whose name server has gone quiet: the loop's end must not join the
    // lookup (it ends on its own, up to 2 s later here, and far later on a field PC).
    kc::test::SilentNameServer dns;
    auto client = client_trusting(kc::test::ca_file());
    auto& lookups = kc::net::NameLookups::for_connections();
    const std::size_t before = lookups.in_flight();
    auto loop = std::make_unique<kc::net::BridgeLoop>();
    loop->start();
    boost::asio::co_spawn(
        loop->io(),
        [&]() -> boost::asio::awaitable<void> {
            HttpRequest req{.url = "https://kc-quiet-at-exit.test/", .timeout = 30s};
            try {
                co_await client->async_request(std::move(req));
            } catch (const std::exception&) {
            }
        },
        boost::asio::detached);
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(lookups.in_flight(), before + 1);
    const auto t0 = std::chrono::steady_clock::now();
    loop.reset();
    const auto ending = std::chrono::steady_clock::now() - t0;
    // The loop has gone and the lookup is still under way: nothing waited for it.
    EXPECT_EQ(lookups.in_flight(), before + 1);
    EXPECT_LT(ending, 1s);
}

TEST(NameLookups, OneLookupPerNameAtMostTheBoundAndAbandonedOnesHoldNobody) {
    kc::test::SilentNameServer dns;
    kc::net::BridgeLoop loop;
    loop.start();
    kc::net::NameLookups lookups(3);
    // Runs one resolve on the loop with a time limit; its failure text, or the first address.
    auto attempt = [&](std::string host, std::chrono::milliseconds limit) {
        std::promise<std::string> out;
        boost::asio::co_spawn(
            loop.io(),
            [&]() -> boost::asio::awaitable<void> {
                try {
                    auto r = co_await kc::net::with_timeout(lookups.resolve(host, 502), limit);
                    if (!r)
                        out.set_value("failed: timed out");
                    else
                        out.set_value(r->empty() ? "<none>"
                                                 : r->front().address().to_string() + ":" +
                                                       std::to_string(r->front().port()));
                } catch (const std::exception& e) {
                    out.set_value(std::string("failed: ") + e.what());
                }
            },
            boost::asio::detached);
        auto f = out.get_future();
        EXPECT_EQ(f.wait_for(limit + 1s), std::future_status::ready) << host;
        return f.get();
    };
    // A name from the hosts file needs no name server.
    EXPECT_EQ(attempt("localhost", 5s), "127.0.0.1:502");
    // A name the server never answers: the callers give up at their limits, one lookup serves
    // all of them.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(attempt("plc.plant.test", 150ms).find("failed"), std::string::npos);
    EXPECT_EQ(lookups.in_flight(), 1u);
    const std::size_t started = lookups.started();
    // At most three names at once: a fourth waits for a slot, within its caller's limit, and
    // is not started meanwhile.
    attempt("hmi.plant.test", 50ms);
    attempt("drive.plant.test", 50ms);
    EXPECT_EQ(lookups.in_flight(), 3u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(attempt("one-too-many.plant.test", 300ms), "failed: timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    EXPECT_EQ(lookups.started(), started + 2);
    EXPECT_EQ(lookups.in_flight(), 3u);
    // Given the time, a waiting name gets the slot a hanging lookup leaves when it ends (at the
    // resolver's own limit).
    EXPECT_EQ(attempt("localhost", 8s), "127.0.0.1:502");
    // The lookups end on their own (the resolver's 2 s), and the names can be asked again.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (lookups.in_flight() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lookups.in_flight(), 0u);
    // A name whose lookup failed fails at once for a while, without a new lookup.
    const std::size_t before = lookups.started();
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_NE(attempt("plc.plant.test", 5s).find("failed"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 500ms);
    EXPECT_EQ(lookups.started(), before);
}

TEST(HttpClient, DownloadFollowsRedirectsIntoAFile) {
    HttpStandIn server;
    const std::string payload(300000, 'K');
    server.reply("/a", Reply{.status = 302, .headers = {{"Location", "/b"}}});
    server.reply("/b", Reply{.status = 301, .headers = {{"Location", server.base_url() + "/c"}}});
    server.reply("/c", Reply{.status = 200, .body = payload});
    server.reply("/loop", Reply{.status = 302, .headers = {{"Location", "/loop"}}});
    server.reply("/missing", Reply{.status = 404, .body = "no"});
    auto client = client_trusting(kc::test::ca_file());
    kc::test::TempDir dir;

    client->download(server.base_url() + "/a", dir / "new.exe", 5s);
    EXPECT_EQ(kc::test::read_file(dir / "new.exe"), payload);

    // A body that stops short of its announced length, or that is larger than any reply may
    // be, is a failure, and no part of it is left behind.
    server.reply("/short", Reply{.status = 200, .body = payload, .cut_after = 1000});
    for (const char* bad : {"/loop", "/missing", "/short"}) {
        EXPECT_THROW(client->download(server.base_url() + bad, dir / "bad.exe", 5s), HttpError)
            << bad;
        EXPECT_FALSE(std::filesystem::exists(dir / "bad.exe")) << bad;
    }
    EXPECT_EQ(server.requests_to("/loop").size(),
              static_cast<std::size_t>(HttpClient::MAX_REDIRECTS + 1));
}

TEST(HttpClient, ADownloadOverHttpsIsNeverRedirectedToPlainHttp) {
    HttpStandIn plain;
    plain.reply("/new.exe", Reply{.status = 200, .body = "swapped"});
    HttpStandIn secure({.tls = kc::test::server_tls()});
    secure.reply("/down",
                 Reply{.status = 302, .headers = {{"Location", plain.base_url() + "/new.exe"}}});
    secure.reply("/up", Reply{.status = 302, .headers = {{"Location", "/ok"}}});
    secure.reply("/ok", Reply{.status = 200, .body = "signed bytes"});
    auto client = client_trusting(kc::test::ca_file());
    kc::test::TempDir dir;
    try {
        client->download(secure.base_url() + "/down", dir / "new.exe", 5s);
        ADD_FAILURE() << "followed a redirect to plain http";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(plain.requests_to("/new.exe").empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "new.exe"));
    // Within https, redirects are followed as before.
    client->download(secure.base_url() + "/up", dir / "new.exe", 5s);
    EXPECT_EQ(kc::test::read_file(dir / "new.exe"), "signed bytes");
}

TEST(HttpClient, AwaitableFormOnTheBridgeLoop) {
    HttpStandIn server;
    server.reply("/s", Reply::json(200, R"({"running": true})"));
    auto client = client_trusting(kc::test::ca_file());
    kc::net::BridgeLoop loop;
    loop.start();
    std::promise<unsigned> status;
    boost::asio::co_spawn(
        loop.io(),
        [&]() -> boost::asio::awaitable<void> {
            // Built before the co_await: g++ 12 destroys temporaries of a co_await expression
            // twice.
            HttpRequest req{.url = server.base_url() + "/s"};
            auto r = co_await client->async_request(std::move(req));
            status.set_value(r.status);
        },
        boost::asio::detached);
    auto f = status.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 200u);
}

namespace {

// A server that answers one request with `head` and then `flood` over and over, as fast as the
// client takes it, until the connection goes.
class Flood {
  public:
    Flood(std::string head, std::string flood)
        : _acceptor(_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        _thread = std::thread([this, head = std::move(head), flood = std::move(flood)] {
            boost::asio::ip::tcp::socket s(_io);
            boost::system::error_code ec;
            _acceptor.accept(s, ec);
            if (ec) return;
            char req[4096];
            s.read_some(boost::asio::buffer(req), ec);
            boost::asio::write(s, boost::asio::buffer(head), ec);
            std::string block;
            while (block.size() < 64 * 1024) block += flood;
            while (!ec && !_stop) boost::asio::write(s, boost::asio::buffer(block), ec);
        });
    }
    ~Flood() {
        _stop = true;
        boost::system::error_code ignored;
        _acceptor.close(ignored);
        _thread.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(_acceptor.local_endpoint().port()) + "/";
    }

  private:
    boost::asio::io_context _io;
    boost::asio::ip::tcp::acceptor _acceptor;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The process's peak resident memory so far, in KiB (0 where it cannot be told).
long peak_kib() {
#if defined(_WIN32)
    return 0;
#else
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
#endif
}

}  // namespace

// An endless chunk extension or trailer is no answer: the client ends it with an error well
// within its limit, its memory hardly grown, whatever the peer's speed.
TEST(HttpClient, AnEndlessChunkHeaderOrTrailerIsCutOffWithinTheLimit) {
    auto client = client_trusting(kc::test::ca_file());
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string head, flood;
    };
    const Case cases[] = {
        {"chunk extension", chunked + "4;ext=", "x"},
        {"trailer", chunked + "4\r\nabcd\r\n0\r\nX-Trailer: ", "y"},
        {"endless header", "HTTP/1.1 200 OK\r\nX-Long: ", "z"},
    };
    for (const auto& c : cases) {
        Flood peer(c.head, c.flood);
        const long before = peak_kib();
        const auto t0 = std::chrono::steady_clock::now();
        const std::string failure =
            failure_of(*client, {.url = peer.url(), .timeout = 2s, .max_body = 64 * 1024});
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_NE(failure, "<no failure>") << c.what;
        EXPECT_LT(took, 3s) << c.what;
        EXPECT_LT(peak_kib() - before, 32 * 1024) << c.what << ": peak memory grew";
    }
}
