#include "net/connect.h"

#include "net/http_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/url/parse.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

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

// A name lookup runs on asio's own thread, and cancelling the resolver does not interrupt one in
// progress: the caller waits on a timer instead, which the answer, the limit or the task's
// cancellation (a stop) ends, whichever comes first. A lookup left behind finishes in the
// background and its answer is dropped.
asio::awaitable<asio::ip::tcp::resolver::results_type> resolve(const Target& target,
                                                               std::chrono::milliseconds limit) {
    struct Lookup {
        explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
        asio::ip::tcp::resolver resolver;
        asio::steady_timer wake;
        bool done = false;
        boost::system::error_code ec;
        asio::ip::tcp::resolver::results_type results;
    };
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    lookup->wake.expires_after(limit);
    lookup->resolver.async_resolve(
        target.host, target.port,
        [lookup](const boost::system::error_code& ec, asio::ip::tcp::resolver::results_type r) {
            lookup->done = true;
            lookup->ec = ec;
            lookup->results = std::move(r);
            lookup->wake.cancel();
        });
    boost::system::error_code waited;
    co_await lookup->wake.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    if (!lookup->done) {
        lookup->resolver.cancel();
        if (waited) throw boost::system::system_error(asio::error::operation_aborted);
        throw boost::system::system_error(beast::error::timeout);
    }
    if (lookup->ec) throw boost::system::system_error(lookup->ec);
    co_return std::move(lookup->results);
}

}  // namespace

asio::awaitable<Connection> open_connection(const Target& target,
                                            const std::shared_ptr<asio::ssl::context>& tls,
                                            std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto endpoints = co_await resolve(target, timeout);
    Connection c;
    c.timeout = timeout;
    if (!target.secure) {
        c.plain = std::make_unique<beast::tcp_stream>(ex);
        c.plain->expires_after(timeout);
        co_await c.plain->async_connect(endpoints, asio::use_awaitable);
        co_return c;
    }
    if (!tls) throw HttpError("TLS non disponibile");
    c.tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, *tls);
    auto& tcp = beast::get_lowest_layer(*c.tls);
    tcp.expires_after(timeout);
    co_await tcp.async_connect(endpoints, asio::use_awaitable);
    // SNI for names (not for addresses), and the certificate must name this host.
    boost::system::error_code addr_ec;
    asio::ip::make_address(target.host, addr_ec);
    if (addr_ec && !SSL_set_tlsext_host_name(c.tls->native_handle(), target.host.c_str()))
        throw HttpError("TLS: impossibile impostare il nome del server");
    c.tls->set_verify_mode(asio::ssl::verify_peer);
    c.tls->set_verify_callback(asio::ssl::host_name_verification(target.host));
    tcp.expires_after(timeout);
    co_await c.tls->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return c;
}

}  // namespace kc::net
