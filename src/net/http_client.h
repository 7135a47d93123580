// HTTP/1.1 client for every request of the agent: JSON POST, GET with query and headers,
// streamed download with redirects. A time limit applies to each network operation
// (connecting, sending, each wait for data). HTTPS always verifies the server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kc::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;  // sent as application/json
    // The whole exchange, from connecting to the last byte of the answer, ends within this:
    // a peer that trickles its answer cannot hold a request for longer.
    std::chrono::milliseconds timeout{15000};
    // A longer answer is refused. Answers of the service and the runtime are small; a caller
    // that expects more says so.
    std::size_t max_body = 8u * 1024 * 1024;
};

struct HttpResponse {
    unsigned status = 0;
    std::string body;
    Headers headers;
    std::optional<std::string> header(std::string_view name) const;
};

// The request could not be made or answered: no connection, a TLS refusal, a time-out, a
// broken reply. what() is a readable description.
class HttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// `base` with `query` appended, each name and value percent-encoded.
std::string with_query(const std::string& base, const Headers& query);

class ProxySettings;

class HttpClient {
  public:
    // With `proxy`, requests whose URL it covers go through it; without, every request goes
    // direct (the client for this PC's runtime and the LAN).
    explicit HttpClient(std::shared_ptr<boost::asio::ssl::context> tls,
                        std::shared_ptr<const ProxySettings> proxy = nullptr);

    // Downloads larger than this are refused (a peer cannot fill the disk).
    static constexpr std::size_t MAX_BODY = 256u * 1024 * 1024;
    // A download's time limit applies to each wait for data; the whole body must also come at
    // this rate at least (a download of MAX_BODY: its limit plus 17 minutes), so a peer that
    // trickles cannot hold it for ever.
    static constexpr std::size_t DOWNLOAD_MIN_RATE = 256u * 1024;  // bytes per second
    static constexpr int MAX_REDIRECTS = 5;

    boost::asio::awaitable<HttpResponse> async_request(HttpRequest request);
    // Runs on the calling thread until done.
    HttpResponse request(HttpRequest request);

    // Streams the body of a GET to `file`, following redirects; throws HttpError on any
    // failure or a final status other than 200 (the partial file is removed).
    boost::asio::awaitable<void> async_download(std::string url, std::filesystem::path file,
                                                std::chrono::milliseconds timeout);
    void download(std::string url, std::filesystem::path file, std::chrono::milliseconds timeout);

    const std::shared_ptr<boost::asio::ssl::context>& tls() const { return _tls; }
    const std::shared_ptr<const ProxySettings>& proxy() const { return _proxy; }

  private:
    std::shared_ptr<boost::asio::ssl::context> _tls;
    std::shared_ptr<const ProxySettings> _proxy;
};

}  // namespace kc::net
