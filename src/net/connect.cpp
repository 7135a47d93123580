#include "net/connect.h"

#include "net/http_client.h"
#include "net/loop.h"
#include "net/name_lookup.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <charconv>
#include <functional>

namespace kc::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

std::string Target::host_header() const {
    const bool v6 = host.find(':') != std::string::npos;
    std::string h = v6 ? "[" + host + "]" : host;
    if (!default_port) h += ":" + port;
    return h;
}

Target parse_target(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) throw HttpError("indirizzo non valido: " + url);
    Target t;
    const std::string scheme(u->scheme());
    if (scheme == "https" || scheme == "wss") {
        t.secure = true;
    } else if (scheme != "http" && scheme != "ws") {
        throw HttpError("schema non supportato: " + scheme);
    }
    t.host = std::string(u->encoded_host_address());
    if (!t.host.empty() && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    if (t.host.empty()) throw HttpError("indirizzo senza host: " + url);
    if (u->has_port()) {
        t.port = std::string(u->port());
        t.default_port = false;
    } else {
        t.port = t.secure ? "443" : "80";
    }
    t.path_and_query = std::string(u->encoded_path());
    if (t.path_and_query.empty()) t.path_and_query = "/";
    if (u->has_query()) t.path_and_query += "?" + std::string(u->encoded_query());
    return t;
}

std::string describe(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return "timed out";
    if (ec.category() == asio::error::get_ssl_category()) {
        const unsigned long code = static_cast<unsigned long>(ec.value());
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        const char* reason = ERR_reason_error_string(code);
        return std::string("TLS: ") + (reason ? reason : buf);
    }
    return ec.message();
}

beast::tcp_stream& Connection::tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

void Connection::close() {
    beast::error_code ec;
    if (tls || plain) tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    if (tls || plain) tcp().close();
}

namespace {

// An address needs no lookup; a name goes to the lookups that nobody waits for at exit: asio's
// resolver would leave the lookup on the loop's own resolver thread, which the loop's end joins,
// so a silent name server held a quit or a time limit until the system gave up.
asio::awaitable<std::vector<asio::ip::tcp::endpoint>> resolve(const std::string& host,
                                                              const std::string& port,
                                                              std::chrono::milliseconds limit) {
    unsigned short number = 0;
    const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (err != std::errc() || end != port.data() + port.size())
        throw boost::system::system_error(asio::error::service_not_found);
    boost::system::error_code not_address;
    const auto address = asio::ip::make_address(host, not_address);
    if (!not_address) co_return std::vector<asio::ip::tcp::endpoint>{{address, number}};
    auto found = co_await with_timeout(NameLookups::for_connections().resolve(host, number), limit);
    if (!found) throw boost::system::system_error(beast::error::timeout);
    co_return std::move(*found);
}

// Asks the proxy for a tunnel to the target; on success the stream carries the target's bytes.
asio::awaitable<void> tunnel(beast::tcp_stream& s, const Target& target, const ProxyServer& proxy,
                             const std::function<std::chrono::milliseconds()>& left) {
    namespace http = beast::http;
    const bool v6 = target.host.find(':') != std::string::npos;
    const std::string authority = (v6 ? "[" + target.host + "]" : target.host) + ":" + target.port;
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    req.set(http::field::user_agent, "KestruneConnect");
    if (!proxy.authorization.empty())
        req.set(http::field::proxy_authorization, proxy.authorization);
    s.expires_after(left());
    co_await http::async_write(s, req, asio::use_awaitable);
    beast::flat_buffer buf(16 * 1024);  // an answer's header, never more
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a tunnel's answer has no body; its bytes are the target's
    s.expires_after(left());
    co_await http::async_read_header(s, buf, parser, asio::use_awaitable);
    const unsigned status = parser.get().result_int();
    if (status / 100 == 2) {
        // The target speaks only after we do: anything more would be lost.
        if (buf.size() != 0)
            throw HttpError("Proxy " + proxy.shown() + ": risposta al CONNECT non valida");
        co_return;
    }
    // 407 is the rule; some proxies (tinyproxy) answer wrong credentials with 401. A reply to
    // CONNECT is always the proxy's own, so both mean the same here.
    if (status == 407 || status == 401)
        throw HttpError(proxy.authorization.empty()
                            ? "Proxy: autenticazione richiesta (" + proxy.shown() + ")"
                            : "Proxy: credenziali rifiutate (" + proxy.shown() + ")");
    throw HttpError("Proxy " + proxy.shown() + ": tunnel verso " + authority + " rifiutato (HTTP " +
                    std::to_string(status) + ")");
}

}  // namespace

namespace {

// What is left of one limit shared by every step; a step that finds none left times out.
std::function<std::chrono::milliseconds()> time_left(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return [deadline] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw boost::system::system_error(beast::error::timeout);
        return left;
    };
}

}  // namespace

asio::awaitable<Connection> open_transport(const Target& target, std::chrono::milliseconds timeout,
                                           const ProxySettings* proxies, PlainVia plain_via) {
    co_return co_await open_transport_within(target, time_left(timeout), timeout, proxies,
                                             plain_via);
}

asio::awaitable<Connection> open_transport_within(const Target& target,
                                                  std::function<std::chrono::milliseconds()> left,
                                                  std::chrono::milliseconds timeout,
                                                  const ProxySettings* proxies,
                                                  PlainVia plain_via) {
    auto ex = co_await asio::this_coro::executor;
    const ProxyServer* proxy = proxies ? proxies->for_target(target) : nullptr;
    Connection c;
    c.timeout = timeout;
    c.plain = std::make_unique<beast::tcp_stream>(ex);
    auto& tcp = *c.plain;
    if (proxy) {
        // Errors on the way to the proxy name it, so a user can tell it from the service.
        try {
            auto endpoints = co_await resolve(proxy->host, proxy->port, left());
            tcp.expires_after(left());
            co_await tcp.async_connect(endpoints, asio::use_awaitable);
            if (target.secure || plain_via == PlainVia::Tunnel)
                co_await tunnel(tcp, target, *proxy, left);
            else
                c.forwarded = *proxy;
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) throw;
            throw HttpError("Proxy " + proxy->shown() + ": " + describe(e.code()));
        }
    } else {
        auto endpoints = co_await resolve(target.host, target.port, left());
        tcp.expires_after(left());
        co_await tcp.async_connect(endpoints, asio::use_awaitable);
    }
    co_return c;
}

asio::awaitable<Connection> open_connection(const Target& target,
                                            const std::shared_ptr<asio::ssl::context>& tls,
                                            std::chrono::milliseconds timeout,
                                            const ProxySettings* proxies, PlainVia plain_via) {
    if (target.secure && !tls) throw HttpError("TLS non disponibile");
    // One limit for every step together: through a proxy, resolve, connect, CONNECT and the TLS
    // handshake would otherwise each have all of it.
    const auto left = time_left(timeout);
    Connection c = co_await open_transport_within(target, left, timeout, proxies, plain_via);
    if (!target.secure) co_return c;
    c.tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*c.plain), *tls);
    c.plain.reset();
    // SNI for names (not for addresses), and the certificate must name this host.
    boost::system::error_code addr_ec;
    asio::ip::make_address(target.host, addr_ec);
    if (addr_ec && !SSL_set_tlsext_host_name(c.tls->native_handle(), target.host.c_str()))
        throw HttpError("TLS: impossibile impostare il nome del server");
    c.tls->set_verify_mode(asio::ssl::verify_peer);
    c.tls->set_verify_callback(asio::ssl::host_name_verification(target.host));
    c.tcp().expires_after(left());
    co_await c.tls->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return c;
}

}  // namespace kc::net
