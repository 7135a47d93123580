// A small HTTP(S) server on loopback whose replies tests choose, recording every request. The
// stand-ins of the cloud service and of the runtime are built on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kc::standins {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    Headers headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    unsigned status = 200;
    std::string body;
    Headers headers;
    bool hang = false;  // never answer (until the stand-in stops)
    bool drop = false;  // close the connection without answering
    // Announce the whole body, send only this many bytes of it, then close.
    std::optional<std::size_t> cut_after;
    std::chrono::milliseconds delay{0};

    static Reply json(unsigned status, std::string body) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        r.headers = {{"Content-Type", "application/json"}};
        return r;
    }
};

using Handler = std::function<Reply(const Request&)>;

// One accepted WebSocket connection. Every operation may be called from any thread.
class WsPeer {
  public:
    virtual ~WsPeer() = default;
    virtual void send(std::string data, bool text = true) = 0;
    virtual void close(int code) = 0;  // a close frame with this code
    virtual void drop() = 0;           // the TCP connection ends without a close frame
    virtual void go_silent() = 0;      // stop reading, so pings are no longer answered
    // Stops reading (after the message being read) or reads again; sending goes on meanwhile,
    // like a peer behind a congested uplink.
    virtual void hold_reads(bool hold) = 0;
    // Each message as one frame, as most servers send them, or (the default) in Beast's
    // 4 KiB pieces.
    virtual void whole_frames(bool whole) = 0;
    Request request;  // the opening handshake
};

struct WsHandlers {
    // Decides the opening handshake: 101 accepts, any other status refuses it.
    std::function<unsigned(const Request&)> accept = [](const Request&) { return 101u; };
    std::function<void(std::shared_ptr<WsPeer>)> on_open;
    std::function<void(WsPeer&, bool text, std::string data)> on_message;
    std::function<void(WsPeer&, std::optional<int> close_code)> on_close;
};

struct TlsFiles {
    std::filesystem::path cert_chain;
    std::filesystem::path key;
};

class HttpStandIn {
  public:
    struct Options {
        std::string address = "127.0.0.1";
        unsigned short port = 0;  // 0: picked free
        std::optional<TlsFiles> tls;
    };

    explicit HttpStandIn(Options options);
    HttpStandIn() : HttpStandIn(Options{}) {}
    virtual ~HttpStandIn();
    HttpStandIn(const HttpStandIn&) = delete;
    HttpStandIn& operator=(const HttpStandIn&) = delete;

    // Replies for an exact path; unknown paths get 404.
    void route(const std::string& path, Handler handler);
    void reply(const std::string& path, Reply r) {
        route(path, [r](const Request&) { return r; });
    }

    // WebSocket upgrades on an exact path.
    void ws_route(const std::string& path, WsHandlers handlers);

    unsigned short port() const;
    std::string base_url() const;  // http(s)://address:port
    std::vector<Request> requests() const;
    std::vector<Request> requests_to(const std::string& path) const;
    // Empties the record of requests, which otherwise grows with every one for as long as
    // the stand-in runs (a soak's memory figures are the agent's, not this record's).
    void forget_requests();
    void stop();

    struct Impl;

  private:
    std::shared_ptr<Impl> _impl;
};

// A port that was free a moment ago on 127.0.0.1 (for a stand-in that starts later).
unsigned short free_port();

}  // namespace kc::standins
