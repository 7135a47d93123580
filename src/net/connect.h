// Opening a connection to a URL's host: TCP with a time limit, then TLS with SNI and host
// name verification for https/wss. Every client goes through here, so a proxy (HTTP CONNECT)
// can be added in this one step later without touching the callers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <memory>
#include <string>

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

    boost::beast::tcp_stream& tcp();
    void expire(std::chrono::milliseconds d) { tcp().expires_after(d); }
    void close();
};

boost::asio::awaitable<Connection> open_connection(
    const Target& target, const std::shared_ptr<boost::asio::ssl::context>& tls,
    std::chrono::milliseconds timeout);

}  // namespace kc::net
