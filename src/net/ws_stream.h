// The byte stream a WebSocket link frames its messages on: the socket itself, or TLS that the
// link runs over its own buffers (OpenSSL through a memory BIO). A record already received is
// decrypted where the frame parser wants it, and a send the socket takes at once needs no trip
// through the loop; asio's ssl::stream cannot give both (each of its asynchronous operations
// completes through the loop, and its synchronous writes on a non-blocking socket drop the
// ciphertext the socket did not take). Internal to the link (net/websocket.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kc::net::detail {

struct Tls;

class ByteStream {
  public:
    using Socket = boost::asio::ip::tcp::socket;
    using error_code = boost::system::error_code;

    // Takes a connected socket and makes it non-blocking: every send and receive is tried at
    // once and waits through the loop only when it must.
    explicit ByteStream(Socket s);
    ~ByteStream();
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // From here on the stream is TLS to `host`, held to what every TLS connection of the agent
    // is held to: the context's roots and versions, SNI for names, a certificate naming the
    // host. Throws HttpError when TLS cannot be set up.
    void start_tls(boost::asio::ssl::context& ctx, const std::string& host);
    bool secure() const { return _tls != nullptr; }
    boost::asio::awaitable<void> handshake(error_code& ec);

    // Sends `n` bytes whole; false (with `ec`) when they could not go.
    boost::asio::awaitable<bool> send(const unsigned char* data, std::size_t n, error_code& ec);
    // Some bytes into `to`: what is already here at once, otherwise through the loop.
    boost::asio::awaitable<std::size_t> receive(boost::asio::mutable_buffer to, error_code& ec);
    // After the close frames: TLS's own close (waited for: a full socket must not lose it; the
    // caller bounds the wait), then the socket's sending side.
    boost::asio::awaitable<void> end_sending();
    // Ends everything waiting on the socket and closes it.
    void shut();

    Socket& socket() { return _sock; }
    const Socket& socket() const { return _sock; }

    // Called whenever bytes arrive from the peer, also a part of a TLS record: the link's
    // liveness counts them.
    std::function<void()> on_bytes;
    // Operations in a row that did not wait; each one that waits sets it back to 0.
    int streak = 0;

  private:
    boost::asio::awaitable<bool> _flush(bool wait, error_code& ec);
    boost::asio::awaitable<std::size_t> _socket_receive(boost::asio::mutable_buffer to,
                                                        error_code& ec);
    boost::asio::awaitable<bool> _fill(error_code& ec);

    Socket _sock;
    std::unique_ptr<Tls> _tls;
};

}  // namespace kc::net::detail
