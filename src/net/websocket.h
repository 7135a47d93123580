// WebSocket client link, plain or TLS through the same connect step and TLS context as the HTTP
// client. Every link frames its own bytes over the socket or over TLS that it runs itself, so a
// frame already received costs no trip through the loop and both kinds follow the same rules.
// A long-lived link sends protocol pings when quiet and gives up when the peer stays silent
// while it is read, so a half-open connection is noticed.
#pragma once

#include "net/http_client.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kc::net {

struct WsMessage {
    bool text = true;
    std::string data;
};

struct WsOptions {
    std::size_t max_message = 16u * 1024 * 1024;
    std::chrono::milliseconds handshake_timeout{15000};
    // Hearing nothing for this long while the link is being read ends it; a ping goes out at
    // half of it. Time the owner spends not reading does not count, so a side that waits on a
    // slow other side is never taken for dead.
    std::chrono::milliseconds idle_timeout{40000};
    // Once a close frame has gone out or come in, the link ends within this, whatever the peer
    // sends meanwhile and whatever a send held by a peer that does not read is doing.
    std::chrono::milliseconds close_timeout{5000};
    // The proxy settings for a cloud link; none for a link to this PC's runtime.
    std::shared_ptr<const ProxySettings> proxy;
};

// The link was closed or lost. `close_code` is the peer's close code when it sent a close
// frame.
class WsClosed : public std::runtime_error {
  public:
    WsClosed(std::string what, std::optional<int> code)
        : std::runtime_error(std::move(what)), close_code(code) {}
    std::optional<int> close_code;
};

class WsLink : public std::enable_shared_from_this<WsLink> {
  public:
    // Opens a link to a ws:// or wss:// URL; throws HttpError when it cannot be opened
    // (including a refused opening handshake).
    static boost::asio::awaitable<std::shared_ptr<WsLink>> open(
        std::string url, Headers headers, std::shared_ptr<boost::asio::ssl::context> tls,
        WsOptions options);

    ~WsLink();

    // The next message; throws WsClosed when the link ends.
    boost::asio::awaitable<WsMessage> read();
    // The same, left in the link's own buffer: `data` holds until the next read. A pump that
    // sends each message on before it reads the next copies nothing.
    struct View {
        bool text = true;
        std::string_view data;
    };
    boost::asio::awaitable<View> read_view();

    // Sends one whole message; messages of concurrent senders never interleave and each
    // sender's messages keep their order. False when the link is gone.
    boost::asio::awaitable<bool> send(std::string data, bool text = true);
    // The same for bytes the caller keeps alive and unchanged until the send has finished.
    boost::asio::awaitable<bool> send_view(std::string_view data, bool text = true);

    // Closes the link at once (no handshake); a pending read then ends.
    void close_now();
    // After a network change: a ping goes out, and unless something arrives within `limit`
    // while the link is read, the link ends as timed out. A healthy link answers and stays.
    void check(std::chrono::milliseconds limit);
    // Sends a close frame with the given code; returns within the close time-out, a held send
    // abandoned and the socket shut by then.
    boost::asio::awaitable<void> close(int code);

    bool is_open() const;

    struct Impl;

  private:
    explicit WsLink(std::unique_ptr<Impl> impl);
    static boost::asio::awaitable<void> _watch(std::weak_ptr<WsLink> weak,
                                               std::shared_ptr<boost::asio::steady_timer> timer);
    void _ping();
    // From the first close frame on: the link is cut at the close time-out.
    void _bound_close();
    boost::asio::awaitable<View> _read_frames();
    std::unique_ptr<Impl> _impl;
};

}  // namespace kc::net
