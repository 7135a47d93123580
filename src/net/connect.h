// Opening a connection to a URL's host: TCP with a time limit, through an HTTP proxy when the
// caller gives one that applies (a CONNECT tunnel, or plain HTTP handed to the proxy), then TLS
// with SNI and host name verification for https/wss, end to end with the service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/proxy.h"

namespace kc::net {

struct Target {
    bool secure = false;  // https or wss
    std::string host;     // without brackets
    std::string port;
    std::string path_and_query;  // "/" at least
    bool default_port = true;
    std::string host_header() const;
};

// Parses http, https, ws and wss URLs; throws HttpError for anything else.
Target parse_target(const std::string& url);

// A readable description of a network error.
std::string describe(const boost::system::error_code& ec);

struct Connection {
    std::unique_ptr<boost::beast::tcp_stream> plain;
    std::unique_ptr<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls;
    std::chrono::milliseconds timeout{15000};
    // Set when plain HTTP goes to this proxy as it is: requests then name the whole URL and
    // carry the proxy's credentials.
    std::optional<ProxyServer> forwarded;

    boost::beast::tcp_stream& tcp();
    void expire(std::chrono::milliseconds d) { tcp().expires_after(d); }
    void close();
};

// How plain http/ws goes through a proxy: HTTP requests are handed to it (the usual form,
// which every proxy takes); a WebSocket needs a tunnel, since proxies do not pass on upgrades.
enum class PlainVia { Forward, Tunnel };

// `proxies` null: always direct. Every step together, the proxy's included, has `timeout`. A proxy
// that cannot be reached, refuses the tunnel or asks for credentials gives an HttpError that
// says so (with the proxy's address, never its credentials).
boost::asio::awaitable<Connection> open_connection(
    const Target& target, const std::shared_ptr<boost::asio::ssl::context>& tls,
    std::chrono::milliseconds timeout, const ProxySettings* proxies = nullptr,
    PlainVia plain_via = PlainVia::Forward);

// The same up to the TLS step, which is the caller's: `plain` carries the target's bytes
// (through the proxy's tunnel when there is one).
boost::asio::awaitable<Connection> open_transport(const Target& target,
                                                  std::chrono::milliseconds timeout,
                                                  const ProxySettings* proxies, PlainVia plain_via);
// The same, its steps within what `left` says remains of a limit the caller shares with steps
// of its own (it throws a time-out once nothing is left). `timeout` is each later wait's own.
boost::asio::awaitable<Connection> open_transport_within(
    const Target& target, std::function<std::chrono::milliseconds()> left,
    std::chrono::milliseconds timeout, const ProxySettings* proxies, PlainVia plain_via);

}  // namespace kc::net
