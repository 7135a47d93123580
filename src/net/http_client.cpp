#include "net/http_client.h"

#include "net/blocking_pool.h"
#include "net/connect.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>

namespace kc::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    auto eq = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    };
    for (const auto& [k, v] : headers)
        if (eq(k, name)) return v;
    return std::nullopt;
}

std::string with_query(const std::string& base, const Headers& query) {
    auto parsed = boost::urls::parse_uri_reference(base);
    if (!parsed) return base;
    boost::urls::url u(*parsed);
    for (const auto& [k, v] : query) u.params().append({k, v});
    return std::string(u.buffer());
}

HttpClient::HttpClient(std::shared_ptr<asio::ssl::context> tls,
                       std::shared_ptr<const ProxySettings> proxy)
    : _tls(std::move(tls)), _proxy(std::move(proxy)) {}

namespace {

using Clock = std::chrono::steady_clock;

// Each wait for data gets `step`, and never beyond `deadline`.
void expire_within(Connection& c, std::chrono::milliseconds step, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw boost::system::system_error(beast::error::timeout);
    c.expire(std::min(step, left));
}

template <class Stream, class Body>
asio::awaitable<void> send(Stream& s, Connection& c, http::request<Body>& req,
                           Clock::time_point deadline) {
    expire_within(c, c.timeout, deadline);
    co_await http::async_write(s, req, asio::use_awaitable);
}

// Reads one response: each wait for data within the connection's limit, all of them within
// `deadline`.
template <class Stream, class Parser>
asio::awaitable<void> receive(Stream& s, Connection& c, beast::flat_buffer& buf, Parser& parser,
                              Clock::time_point deadline) {
    while (!parser.is_done()) {
        expire_within(c, c.timeout, deadline);
        co_await http::async_read_some(s, buf, parser, asio::use_awaitable);
    }
}

// A request handed to a proxy names the whole URL and carries the proxy's credentials.
template <class Request>
void address_request(Request& req, const Target& target, const Connection& conn) {
    if (!conn.forwarded) {
        req.target(target.path_and_query);
        return;
    }
    req.target("http://" + target.host_header() + target.path_and_query);
    if (!conn.forwarded->authorization.empty())
        req.set(http::field::proxy_authorization, conn.forwarded->authorization);
}

// 407 comes only from a proxy: a readable error, as for a tunnel.
void check_proxy_answer(unsigned status, const Connection& conn) {
    if (!conn.forwarded || status != 407) return;
    throw HttpError(conn.forwarded->authorization.empty()
                        ? "Proxy: autenticazione richiesta (" + conn.forwarded->shown() + ")"
                        : "Proxy: credenziali rifiutate (" + conn.forwarded->shown() + ")");
}

Headers headers_of(const http::fields& f) {
    Headers out;
    for (const auto& h : f) out.emplace_back(std::string(h.name_string()), std::string(h.value()));
    return out;
}

// What one read may hold before the parser takes it: a header (the parser refuses one beyond
// HEADER_LIMIT), a chunk's header, a trailer. A peer that sends an endless one meets this
// instead of the agent's memory.
constexpr std::size_t READ_BUFFER_MAX = 64 * 1024;
constexpr std::uint32_t HEADER_LIMIT = 16 * 1024;

// The exchange's deadline kept by a timer of its own: when it passes, the socket is shut, so a
// peer whose bytes are always ready at once (each read completing without a wait) is cut off
// all the same.
class ExchangeDeadline {
  public:
    ExchangeDeadline(Connection& c, Clock::time_point at)
        : _state(std::make_shared<State>()), _timer(c.tcp().get_executor()) {
        _state->conn = &c;
        _timer.expires_at(at);
        _timer.async_wait([state = _state](const boost::system::error_code& ec) {
            if (ec || state->conn == nullptr) return;
            state->fired = true;
            boost::system::error_code ignored;
            auto& sock = state->conn->tcp().socket();
            sock.cancel(ignored);
            sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            sock.close(ignored);
        });
    }
    ~ExchangeDeadline() {
        _state->conn = nullptr;
        _timer.cancel();
    }
    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;
    bool fired() const { return _state->fired; }

  private:
    struct State {
        Connection* conn = nullptr;
        bool fired = false;
    };
    std::shared_ptr<State> _state;
    asio::steady_timer _timer;
};

}  // namespace

asio::awaitable<HttpResponse> HttpClient::async_request(HttpRequest r) {
    try {
        const auto deadline = Clock::now() + r.timeout;
        const Target target = parse_target(r.url);
        Connection conn = co_await open_connection(target, _tls, r.timeout, _proxy.get());
        http::request<http::string_body> req;
        req.method_string(r.method);
        req.version(11);
        req.set(http::field::host, target.host_header());
        req.set(http::field::user_agent, "KestruneConnect");
        req.set(http::field::connection, "close");
        for (const auto& [k, v] : r.headers) req.set(k, v);
        address_request(req, target, conn);
        if (r.body) {
            req.set(http::field::content_type, "application/json");
            req.body() = *r.body;
        }
        req.prepare_payload();

        beast::flat_buffer buf(READ_BUFFER_MAX);
        http::response_parser<http::string_body> parser;
        parser.body_limit(r.max_body);
        parser.header_limit(HEADER_LIMIT);
        const ExchangeDeadline cut(conn, deadline);
        try {
            if (conn.tls) {
                co_await send(*conn.tls, conn, req, deadline);
                co_await receive(*conn.tls, conn, buf, parser, deadline);
            } else {
                co_await send(*conn.plain, conn, req, deadline);
                co_await receive(*conn.plain, conn, buf, parser, deadline);
            }
        } catch (const boost::system::system_error&) {
            if (cut.fired()) throw HttpError(describe(beast::error::timeout));
            throw;
        }
        auto msg = parser.release();
        check_proxy_answer(msg.result_int(), conn);
        HttpResponse out;
        out.status = msg.result_int();
        out.headers = headers_of(msg.base());
        out.body = std::move(msg.body());
        conn.close();
        co_return out;
    } catch (const HttpError&) {
        throw;
    } catch (const boost::system::system_error& e) {
        throw HttpError(describe(e.code()));
    }
}

asio::awaitable<void> HttpClient::async_download(std::string url, std::filesystem::path file,
                                                 std::chrono::milliseconds timeout) {
    try {
        const auto deadline =
            Clock::now() + timeout + std::chrono::seconds(MAX_BODY / DOWNLOAD_MIN_RATE);
        for (int hop = 0; hop <= MAX_REDIRECTS; ++hop) {
            const Target target = parse_target(url);
            Connection conn = co_await open_connection(target, _tls, timeout, _proxy.get());
            http::request<http::empty_body> req{http::verb::get, target.path_and_query, 11};
            req.set(http::field::host, target.host_header());
            address_request(req, target, conn);
            req.set(http::field::user_agent, "KestruneConnect");
            req.set(http::field::connection, "close");

            beast::flat_buffer buf(READ_BUFFER_MAX);
            http::response_parser<http::file_body> parser;
            parser.body_limit(MAX_BODY);  // a peer cannot fill the disk
            parser.header_limit(HEADER_LIMIT);
            const ExchangeDeadline cut(conn, deadline);
            beast::error_code ec;
            // The header first: a redirect has no body worth keeping.
            http::response_parser<http::file_body>* p = &parser;
            auto read_header = [&](auto& s) -> asio::awaitable<void> {
                while (!p->is_header_done()) {
                    expire_within(conn, conn.timeout, deadline);
                    co_await http::async_read_header(s, buf, *p, asio::use_awaitable);
                }
            };
            if (conn.tls) {
                co_await send(*conn.tls, conn, req, deadline);
                co_await read_header(*conn.tls);
            } else {
                co_await send(*conn.plain, conn, req, deadline);
                co_await read_header(*conn.plain);
            }
            const unsigned status = parser.get().result_int();
            check_proxy_answer(status, conn);
            if (status >= 300 && status < 400) {
                auto loc = parser.get().find(http::field::location);
                if (loc == parser.get().end()) throw HttpError("redirect without Location");
                auto base = boost::urls::parse_uri(url);
                auto ref = boost::urls::parse_uri_reference(loc->value());
                if (!base || !ref) throw HttpError("redirect to an invalid address");
                boost::urls::url next;
                // Relative locations are resolved against this URL.
                if (!boost::urls::resolve(*base, *ref, next))
                    throw HttpError("redirect to an invalid address");
                // TLS is never given up on the way: what https promised, plain http cannot.
                if (target.secure && next.scheme() != "https")
                    throw HttpError("redirect from https to " + std::string(next.scheme()) +
                                    " refused");
                url = std::string(next.buffer());
                conn.close();
                continue;
            }
            if (status != 200) throw HttpError("HTTP " + std::to_string(status));
            parser.get().body().open(file.string().c_str(), beast::file_mode::write, ec);
            if (ec) throw HttpError(file.string() + ": " + ec.message());
            try {
                if (conn.tls)
                    co_await receive(*conn.tls, conn, buf, parser, deadline);
                else
                    co_await receive(*conn.plain, conn, buf, parser, deadline);
            } catch (const boost::system::system_error&) {
                if (cut.fired()) throw HttpError(describe(beast::error::timeout));
                throw;
            }
            parser.get().body().close();
            conn.close();
            co_return;
        }
        throw HttpError("too many redirects");
    } catch (const HttpError&) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        throw;
    } catch (const boost::system::system_error& e) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        throw HttpError(describe(e.code()));
    }
}

namespace {

// Runs `op` on an io_context of this thread's own. The call is registered with the blocking
// pool while it runs, so a shutdown ends it at once instead of waiting out its time limits.
template <class T>
T run_here(asio::awaitable<T> op) {
    asio::io_context io(1);
    auto& pool = BlockingPool::shared();
    if (!pool.enter(io)) throw HttpError("arresto in corso");
    std::exception_ptr ep;
    std::optional<T> out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
        ep = e;
        if (!e) out = std::move(v);
    });
    io.run();
    pool.leave(io);
    if (ep) std::rethrow_exception(ep);
    if (!out) throw HttpError("interrotta dall'arresto");
    return std::move(*out);
}

struct Done {};

}  // namespace

HttpResponse HttpClient::request(HttpRequest r) { return run_here(async_request(std::move(r))); }

void HttpClient::download(std::string url, std::filesystem::path file,
                          std::chrono::milliseconds timeout) {
    auto op = [](HttpClient* self, std::string u, std::filesystem::path f,
                 std::chrono::milliseconds t) -> asio::awaitable<Done> {
        co_await self->async_download(std::move(u), std::move(f), t);
        co_return Done{};
    };
    run_here(op(this, std::move(url), std::move(file), timeout));
}

}  // namespace kc::net
