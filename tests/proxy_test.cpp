// The proxy for the cloud: how its address, NO_PROXY and the sources are read, and real
// connections through tinyproxy on loopback (plain HTTP handed on, CONNECT tunnels for TLS and
// WebSockets, Basic authentication, a proxy that refuses, is down or never answers).
#include "contracts/cloud.h"
#include "net/connect.h"
#include "net/http_client.h"
#include "net/loop.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "session/auth_client.h"
#include "standins/black_hole.h"
#include "standins/cloud_standin.h"
#include "standins/http_standin.h"
#include "support/fake_vault.h"
#include "support/on_loop.h"
#include "support/test_ca.h"
#include "support/tinyproxy.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <thread>

using namespace std::chrono_literals;
using kc::net::HttpClient;
using kc::net::HttpError;
using kc::net::NoProxy;
using kc::net::ProxySettings;
using kc::standins::HttpStandIn;
using kc::standins::Reply;
using kc::test::TinyProxy;

namespace {

ProxySettings::EnvReader env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

std::shared_ptr<const ProxySettings> through(const std::string& proxy_url,
                                             const std::string& no_proxy = "") {
    std::vector<std::string> problems;
    auto s = ProxySettings::choose(std::nullopt,
                                   env_of({{"HTTPS_PROXY", proxy_url},
                                           {"HTTP_PROXY", proxy_url},
                                           {"NO_PROXY", no_proxy}}),
                                   std::nullopt, &problems);
    EXPECT_TRUE(problems.empty());
    return std::make_shared<const ProxySettings>(std::move(s));
}

std::shared_ptr<HttpClient> client_via(const std::string& proxy_url,
                                       const std::string& no_proxy = "") {
    return std::make_shared<HttpClient>(kc::net::make_tls_context(kc::test::ca_file()),
                                        through(proxy_url, no_proxy));
}

std::string failure_of(HttpClient& c, kc::net::HttpRequest r) {
    try {
        c.request(std::move(r));
    } catch (const HttpError& e) {
        return e.what();
    }
    return "<no failure>";
}

std::string host_port(const HttpStandIn& s) { return "127.0.0.1:" + std::to_string(s.port()); }

}  // namespace

TEST(Proxy, AddressesAreReadWithTheirCredentialsKeptOutOfEveryText) {
    struct Case {
        std::string address;
        std::string host, port, authorization;  // authorization "" = none
    };
    const std::vector<Case> cases = {
        {"http://proxy.corp:3128", "proxy.corp", "3128", ""},
        {"proxy.corp:8080", "proxy.corp", "8080", ""},
        {"http://proxy.corp/", "proxy.corp", "80", ""},
        {"  HTTP://10.0.0.5:3128  ", "10.0.0.5", "3128", ""},
        {"http://[fd00::1]:3128", "fd00::1", "3128", ""},
        // "mario:p@ss w" once decoded: base64 of "mario:p@ss w"
        {"http://mario:p%40ss%20w@proxy:3128", "proxy", "3128", "Basic bWFyaW86cEBzcyB3"},
        {"http://only-user@proxy:3128", "proxy", "3128", "Basic b25seS11c2VyOg=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto p = kc::net::parse_proxy(c.address);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.authorization, c.authorization);
        EXPECT_EQ(p.shown().find("mario"), std::string::npos);
        EXPECT_EQ(p.shown().find("only-user"), std::string::npos);
    }
    EXPECT_EQ(kc::net::parse_proxy("http://u:pw@[fd00::1]:3128").shown(), "http://[fd00::1]:3128");

    for (const std::string bad : {"", "socks5://u:segreto@proxy:1080", "https://u:segreto@proxy:443",
                                  "http://u:segreto@:3128", "http://[::1"}) {
        SCOPED_TRACE(bad);
        try {
            kc::net::parse_proxy(bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("segreto"), std::string::npos) << e.what();
        }
    }
}

TEST(Proxy, NoProxyDecidesByNameSuffixAddressRangeAndPort) {
    struct Case {
        std::string list, host, port;
        bool bypass;
    };
    const std::vector<Case> cases = {
        {"", "api.kestrune.it", "443", false},
        {"*", "api.kestrune.it", "443", true},
        {"kestrune.it", "kestrune.it", "443", true},
        {"kestrune.it", "api.kestrune.it", "443", true},
        {".kestrune.it", "api.kestrune.it", "443", true},
        {".kestrune.it", "kestrune.it", "443", true},
        {"*.kestrune.it", "relay.eu.kestrune.it", "443", true},
        {"kestrune.it", "notkestrune.it", "443", false},
        {"kestrune.it", "kestrune.it.evil.com", "443", false},
        {"KESTRUNE.IT", "Api.Kestrune.It.", "443", true},
        {"localhost, 127.0.0.1", "127.0.0.1", "8080", true},
        {"localhost,127.0.0.1", "127.0.0.2", "8080", false},
        {"10.0.0.0/8", "10.20.30.40", "443", true},
        {"10.0.0.0/8", "11.0.0.1", "443", false},
        {"192.168.1.0/25", "192.168.1.127", "80", true},
        {"192.168.1.0/25", "192.168.1.128", "80", false},
        {"10.0.0.0/8", "ten.example", "80", false},
        {"::1", "::1", "443", true},
        {"fd00::/8", "fd12:3456::1", "443", true},
        {"fd00::/8", "fe80::1", "443", false},
        {"[::1]:8443", "::1", "8443", true},
        {"[::1]:8443", "::1", "443", false},
        {"api.kestrune.it:8443", "api.kestrune.it", "8443", true},
        {"api.kestrune.it:8443", "api.kestrune.it", "443", false},
        {"a.it b.it\tc.it", "x.b.it", "443", true},
        {"10.0.0.0/x, 10.0.0.0/99", "10.0.0.1", "443", false},  // unreadable ranges match nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("NO_PROXY=\"" + c.list + "\" host " + c.host + ":" + c.port);
        EXPECT_EQ(NoProxy(c.list).matches(c.host, c.port), c.bypass);
    }
    // The Windows setting's own forms.
    const auto system = NoProxy::from_system("<local>;*.corp.example;10.*; 192.168.*");
    EXPECT_TRUE(system.matches("intranet", "80"));
    EXPECT_FALSE(system.matches("api.kestrune.it", "443"));
    EXPECT_TRUE(system.matches("wiki.corp.example", "443"));
    EXPECT_TRUE(system.matches("10.1.2.3", "443"));
    EXPECT_TRUE(system.matches("192.168.0.9", "443"));
    EXPECT_FALSE(system.matches("172.16.0.1", "443"));
}

TEST(Proxy, TheConfigurationOverridesTheEnvironmentWhichOverridesTheSystem) {
    const auto https_target = kc::net::parse_target("https://api.kestrune.it/api/auth/login");
    const auto wss_target = kc::net::parse_target("wss://api.kestrune.it/ws/relay");
    const auto http_target = kc::net::parse_target("http://downloads.kestrune.it/x");
    const kc::net::SystemProxySetting system{"sysproxy:8080", "<local>", false};
    auto proxy_of = [](const ProxySettings& s, const kc::net::Target& t) {
        const auto* p = s.for_target(t);
        return p ? p->host + ":" + p->port : std::string("direct");
    };
    struct Case {
        std::string name;
        std::optional<std::string> configured;
        std::map<std::string, std::string> env;
        std::optional<kc::net::SystemProxySetting> system;
        std::string https, wss, http;  // host:port of the proxy used, or "direct"
        std::string source;
    };
    const std::vector<Case> cases = {
        {"nothing set", std::nullopt, {}, std::nullopt, "direct", "direct", "direct", ""},
        {"upper-case variables",
         std::nullopt,
         {{"HTTPS_PROXY", "http://sec:3128"}, {"HTTP_PROXY", "http://pl:3128"}},
         system,
         "sec:3128",
         "sec:3128",
         "pl:3128",
         "HTTPS_PROXY, HTTP_PROXY"},
        {"lower-case variables",
         std::nullopt,
         {{"https_proxy", "sec:1"}, {"no_proxy", "kestrune.it"}},
         std::nullopt,
         "direct",
         "direct",
         "direct",
         "HTTPS_PROXY"},
        {"only https_proxy: plain http goes direct",
         std::nullopt,
         {{"https_proxy", "sec:1"}},
         std::nullopt,
         "sec:1",
         "sec:1",
         "direct",
         "HTTPS_PROXY"},
        {"an empty variable counts as unset",
         std::nullopt,
         {{"HTTPS_PROXY", ""}, {"https_proxy", "low:2"}},
         std::nullopt,
         "low:2",
         "low:2",
         "direct",
         "HTTPS_PROXY"},
        {"config.json wins over the environment",
         "http://conf:9000",
         {{"HTTPS_PROXY", "http://env:3128"}, {"NO_PROXY", "downloads.kestrune.it"}},
         system,
         "conf:9000",
         "conf:9000",
         "direct",
         "config.json"},
        {"an empty config.json value means never a proxy",
         "",
         {{"HTTPS_PROXY", "http://env:3128"}},
         system,
         "direct",
         "direct",
         "direct",
         "config.json"},
        {"the system setting when nothing else is set",
         std::nullopt,
         {},
         system,
         "sysproxy:8080",
         "sysproxy:8080",
         "sysproxy:8080",
         "impostazioni di sistema"},
        {"the system setting per scheme",
         std::nullopt,
         {},
         kc::net::SystemProxySetting{"http=plain:80;https=secure:443;ftp=f:21", "", false},
         "secure:443",
         "secure:443",
         "plain:80",
         "impostazioni di sistema"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> problems;
        const auto s = ProxySettings::choose(c.configured, env_of(c.env), c.system, &problems);
        EXPECT_EQ(proxy_of(s, https_target), c.https);
        EXPECT_EQ(proxy_of(s, wss_target), c.wss);
        EXPECT_EQ(proxy_of(s, http_target), c.http);
        EXPECT_EQ(s.source, c.source);
        EXPECT_TRUE(problems.empty()) << problems.front();
    }

    // What cannot be followed is said, never silently taken.
    std::vector<std::string> problems;
    auto s = ProxySettings::choose(std::nullopt, env_of({}),
                                   kc::net::SystemProxySetting{"", "", true}, &problems);
    EXPECT_EQ(proxy_of(s, https_target), "direct");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("PAC"), std::string::npos);
    problems.clear();
    s = ProxySettings::choose(std::nullopt, env_of({{"HTTPS_PROXY", "socks5://u:segreto@p:1080"}}),
                              std::nullopt, &problems);
    EXPECT_EQ(proxy_of(s, https_target), "direct");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("HTTPS_PROXY"), std::string::npos);
    EXPECT_EQ(problems[0].find("segreto"), std::string::npos);

    // The start-up line names the proxy and its source, never its credentials.
    const auto line =
        ProxySettings::choose(std::nullopt,
                              env_of({{"HTTPS_PROXY", "http://mario:segreto@proxy.corp:3128"},
                                      {"NO_PROXY", "localhost,.corp"}}),
                              std::nullopt, nullptr)
            .summary();
    EXPECT_EQ(line,
              "Proxy: https http://proxy.corp:3128, http diretto (da HTTPS_PROXY); esclusi: "
              "localhost,.corp");
    EXPECT_EQ(ProxySettings().summary(), "Proxy: nessuno, connessioni dirette");
}

TEST(Proxy, PlainAndTlsRequestsGoThroughTinyproxyWithTheServiceCertificateChecked) {
    TinyProxy proxy;
    HttpStandIn plain;
    plain.reply("/api/x", Reply::json(200, R"({"via": "plain"})"));
    HttpStandIn secure({.tls = kc::test::server_tls()});
    secure.reply("/api/x", Reply::json(200, R"({"via": "tls"})"));
    HttpStandIn wrong_name({.tls = kc::test::other_host_tls()});
    wrong_name.reply("/api/x", Reply::json(200, "{}"));

    auto client = client_via(proxy.url());
    auto r = client->request({.url = plain.base_url() + "/api/x?a=1",
                              .headers = {{"Authorization", "Bearer tok"}}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"via": "plain"})");
    // Handed on as the whole URL; the server gets its own form, with our headers.
    EXPECT_EQ(proxy.requests_naming("GET http://" + host_port(plain) + "/api/x?a=1"), 1u);
    ASSERT_EQ(plain.requests_to("/api/x").size(), 1u);
    EXPECT_EQ(plain.requests_to("/api/x")[0].target, "/api/x?a=1");
    EXPECT_EQ(plain.requests_to("/api/x")[0].header("Authorization"), "Bearer tok");

    r = client->request({.method = "POST", .url = secure.base_url() + "/api/x", .body = "{}"});
    EXPECT_EQ(r.body, R"({"via": "tls"})");
    EXPECT_EQ(proxy.requests_naming("CONNECT " + host_port(secure)), 1u);
    // TLS is end to end: a certificate for another host is refused through the tunnel too.
    EXPECT_NE(failure_of(*client, {.url = wrong_name.base_url() + "/api/x"}).find("TLS"),
              std::string::npos);
    EXPECT_TRUE(wrong_name.requests_to("/api/x").empty());

    // A download goes the same way.
    plain.reply("/dl/file", Reply{.status = 200, .body = "release bytes"});
    kc::test::TempDir temp;
    client->download(plain.base_url() + "/dl/file", temp / "file", 5s);
    EXPECT_EQ(kc::test::read_file(temp / "file"), "release bytes");
    EXPECT_EQ(proxy.requests_naming("GET http://" + host_port(plain) + "/dl/file"), 1u);

    // NO_PROXY alone decides: the same client with the host excluded goes direct.
    auto direct = client_via(proxy.url(), "127.0.0.1");
    EXPECT_EQ(direct->request({.url = secure.base_url() + "/api/x"}).status, 200u);
    EXPECT_EQ(direct->request({.url = plain.base_url() + "/api/x"}).status, 200u);
    EXPECT_EQ(proxy.requests_naming(host_port(secure)), 1u);
    EXPECT_EQ(proxy.requests_naming(host_port(plain) + "/api/x"), 1u);
}

TEST(Proxy, CredentialsAreSentAndAMissingOrWrongOneIsAClearError) {
    TinyProxy proxy({.user = "mario", .password = "pass-word"});
    HttpStandIn plain;
    plain.reply("/api/x", Reply::json(200, "{}"));
    HttpStandIn secure({.tls = kc::test::server_tls()});
    secure.reply("/api/x", Reply::json(200, "{}"));

    auto good = client_via(proxy.url_with("mario:pass%2Dword"));  // percent-decoded
    EXPECT_EQ(good->request({.url = plain.base_url() + "/api/x"}).status, 200u);
    EXPECT_EQ(good->request({.url = secure.base_url() + "/api/x"}).status, 200u);
    // The proxy's credentials stay with the proxy.
    for (const auto& req : plain.requests())
        EXPECT_FALSE(req.header("Proxy-Authorization").has_value());

    struct Case {
        std::string proxy_url, expected;
    };
    const std::vector<Case> cases = {
        {proxy.url(), "Proxy: autenticazione richiesta (" + proxy.url() + ")"},
        {proxy.url_with("mario:sbagliata"), "Proxy: credenziali rifiutate (" + proxy.url() + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto client = client_via(c.proxy_url);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of(*client, {.url = secure.base_url() + "/api/x", .timeout = 5s}),
                  c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // an answer, not a time-out
        EXPECT_EQ(std::string(c.expected).find("sbagliata"), std::string::npos);
    }
    // Plain HTTP handed on: a 407 is the proxy's (a service never sends one). tinyproxy answers
    // wrong credentials with 401, which for a handed-on request could be the service's own, so
    // it comes back as an answer; either way nothing reached the service.
    EXPECT_EQ(failure_of(*client_via(proxy.url()), {.url = plain.base_url() + "/api/x"}),
              "Proxy: autenticazione richiesta (" + proxy.url() + ")");
    EXPECT_EQ(client_via(proxy.url_with("mario:sbagliata"))
                  ->request({.url = plain.base_url() + "/api/x"})
                  .status,
              401u);
    EXPECT_EQ(secure.requests_to("/api/x").size(), 1u);
    EXPECT_EQ(plain.requests_to("/api/x").size(), 1u);
}

TEST(Proxy, AProxyThatRefusesIsDownOrNeverAnswersEndsTheRequestWithItsName) {
    HttpStandIn secure({.tls = kc::test::server_tls()});
    secure.reply("/api/x", Reply::json(200, "{}"));

    // Tunnels only to 443: ours is refused.
    TinyProxy strict({.connect_ports = {443}});
    EXPECT_EQ(failure_of(*client_via(strict.url()), {.url = secure.base_url() + "/api/x"}),
              "Proxy " + strict.url() + ": tunnel verso " + host_port(secure) +
                  " rifiutato (HTTP 403)");

    const auto down = "http://127.0.0.1:" + std::to_string(kc::standins::free_port());
    EXPECT_EQ(failure_of(*client_via(down), {.url = secure.base_url() + "/api/x"}),
              "Proxy " + down + ": Connection refused");

    // A proxy that takes the connection and never answers: the request's limit holds.
    kc::standins::BlackHole hole;
    const auto silent = "http://127.0.0.1:" + std::to_string(hole.port());
    for (const auto& url : {secure.base_url() + "/api/x", "http://" + host_port(secure) + "/x"}) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of(*client_via(silent), {.url = url, .timeout = 300ms}),
                  "Proxy " + silent + ": timed out");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
    EXPECT_TRUE(secure.requests_to("/api/x").empty());
}

TEST(Proxy, WebSocketLinksAreTunnelledForWsAndWss) {
    TinyProxy proxy;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        HttpStandIn server(tls ? HttpStandIn::Options{.tls = kc::test::server_tls()}
                               : HttpStandIn::Options{});
        kc::standins::WsHandlers h;
        h.on_message = [](kc::standins::WsPeer& p, bool text, std::string data) {
            p.send("eco: " + data, text);
        };
        server.ws_route("/ws/relay", h);
        std::string url = server.base_url() + "/ws/relay";
        url.replace(0, url.find(':'), tls ? "wss" : "ws");

        kc::net::BridgeLoop loop;
        loop.start();
        kc::net::WsOptions options;
        options.proxy = through(proxy.url());
        auto ctx = kc::net::make_tls_context(kc::test::ca_file());
        const auto answer = kc::test::on_loop(
            loop, [](std::string u, std::shared_ptr<boost::asio::ssl::context> c,
                     kc::net::WsOptions o) -> boost::asio::awaitable<std::string> {
                auto link = co_await kc::net::WsLink::open(u, {}, c, o);
                co_await link->send("ciao");
                auto m = co_await link->read();
                link->close_now();
                co_return m.data;
            }(url, ctx, options));
        EXPECT_EQ(answer, "eco: ciao");
        EXPECT_EQ(proxy.requests_naming("CONNECT " + host_port(server)), 1u);
        loop.stop();
        loop.join_for(5s);
    }
}

TEST(Proxy, SignInAndRefreshGoThroughTheProxy) {
    TinyProxy proxy({.user = "mario", .password = "segreto"});
    kc::standins::CloudStandIn cloud({.tls = kc::test::server_tls()});
    cloud.add_account("op@kestrune.it", {.password = "pw"});
    auto vault = std::make_shared<kc::test::FakeVault>();
    kc::session::AuthState auth(cloud.base_url(), client_via(proxy.url_with("mario:segreto")),
                                vault);
    auth.login("op@kestrune.it", "pw");
    EXPECT_TRUE(auth.logged_in());
    auth.refresh();
    EXPECT_TRUE(auth.logged_in());
    EXPECT_EQ(proxy.requests_naming("CONNECT " + host_port(cloud)), 2u);
    EXPECT_EQ(cloud.requests_to(std::string(kc::contracts::cloud::LOGIN_PATH)).size(), 1u);
}

namespace {

// A proxy that takes its time: it answers CONNECT after `delay` and then carries nothing, so
// whatever comes after (the TLS handshake, the upgrade) waits on a silent line. It serves
// CONNECTIONS clients, one after the other.
class SlowTunnel {
  public:
    static constexpr int CONNECTIONS = 2;
    explicit SlowTunnel(std::chrono::milliseconds delay)
        : _acceptor(_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        _thread = std::thread([this, delay] {
            for (int served = 0; served < CONNECTIONS; ++served) {
                boost::asio::ip::tcp::socket s(_io);
                boost::system::error_code ec;
                _acceptor.accept(s, ec);
                if (ec) return;
                char req[4096];
                s.read_some(boost::asio::buffer(req), ec);
                std::this_thread::sleep_for(delay);
                const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
                boost::asio::write(s, boost::asio::buffer(ok), ec);
                // Silent until the client gives up.
                while (!ec) s.read_some(boost::asio::buffer(req), ec);
            }
        });
    }
    ~SlowTunnel() {
        boost::system::error_code ignored;
        _acceptor.close(ignored);
        _thread.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(_acceptor.local_endpoint().port());
    }

  private:
    boost::asio::io_context _io;
    boost::asio::ip::tcp::acceptor _acceptor;
    std::thread _thread;
};

}  // namespace

// One limit for the whole exchange: the proxy's slow CONNECT and a TLS handshake that never
// ends share it, for a request as for a WebSocket link, instead of each having all of it.
TEST(Proxy, TheStepsThroughAProxyShareOneLimit) {
    SlowTunnel proxy(1200ms);
    auto client = client_via(proxy.url());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(client->request({.url = "https://service.example:443/", .timeout = 2s}),
                 HttpError);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 2800ms);

    kc::net::BridgeLoop loop;
    loop.start();
    kc::net::WsOptions options;
    options.handshake_timeout = 2s;
    options.proxy = through(proxy.url());
    t0 = std::chrono::steady_clock::now();
    const std::string failure = kc::test::on_loop(
        loop, [](kc::net::WsOptions o) -> boost::asio::awaitable<std::string> {
            try {
                co_await kc::net::WsLink::open("wss://service.example/relay", {},
                                               kc::net::make_tls_context(kc::test::ca_file()), o);
            } catch (const HttpError& e) {
                co_return e.what();
            }
            co_return "<no failure>";
        }(options));
    took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(failure, "timed out");
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 2800ms);
}
