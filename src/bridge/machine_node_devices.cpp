// Device targets: every cycle the account's device addresses are fetched and probed from this
// PC, and the reachable ones are reported to the relay as detectedDevices.
#include "base/logging.h"
#include "bridge/machine_node.h"
#include "bridge/protocol.h"
#include "contracts/cloud.h"
#include "json/wire.h"
#include "net/connect.h"
#include "net/name_lookup.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kc::bridge {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace cloud = kc::contracts::cloud;

namespace {

const logging::Logger& log() { return logging::bridge(); }

// At most `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

// A member as the log shows it: texts bare, other values as JSON, an absent one as "-".
std::string shown(const bj::value* v) {
    if (v == nullptr) return "-";
    return v->is_string() ? std::string(v->get_string()) : kc::json::write(*v);
}

// The port of an entry: a number loses its fraction, a text must hold a whole decimal number.
std::optional<int> port_of(const bj::value& v) {
    std::int64_t p = -1;
    if (v.is_int64()) {
        p = v.get_int64();
    } else if (v.is_uint64()) {
        p = v.get_uint64() > 65535 ? -1 : static_cast<std::int64_t>(v.get_uint64());
    } else if (v.is_double()) {
        const double d = v.get_double();
        if (d >= 0 && d < 65536) p = static_cast<std::int64_t>(d);
    } else if (v.is_string()) {
        const std::string_view s = v.get_string();
        if (s.empty() || s.size() > 5) return std::nullopt;
        p = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            p = p * 10 + (c - '0');
        }
    }
    if (p < 1 || p > 65535) return std::nullopt;
    return static_cast<int>(p);
}

// Resolves (a name, by the node's own lookups, never the pool that sign-in uses) and connects;
// closes at once without sending.
asio::awaitable<bool> reach(std::string host, int port, std::shared_ptr<net::NameLookups> lookups) {
    using asio::ip::tcp;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(address, static_cast<unsigned short>(port));
    } else {
        endpoints = co_await lookups->resolve(host, static_cast<unsigned short>(port));
    }
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    co_return true;
}

// One entry: true when it accepted a connection within the limit.
asio::awaitable<bool> probe_entry(bj::value entry, std::chrono::milliseconds limit,
                                  std::shared_ptr<net::NameLookups> lookups) {
    const bj::object* o = entry.if_object();
    const bj::value* host = o ? o->if_contains("host") : nullptr;
    const bj::value* port = o ? o->if_contains("port") : nullptr;
    if (o == nullptr || kc::json::is_empty(host) || kc::json::is_empty(port)) {
        log().debug("Target scartato (host/porta mancante): %s", kc::json::write(entry));
        co_return false;
    }
    const std::string host_text = shown(host);
    const std::string port_text = shown(port);
    std::string failure;
    try {
        const auto p = port_of(*port);
        if (!host->is_string()) throw std::runtime_error("host non è un testo");
        if (!p) throw std::runtime_error("porta non valida");
        auto attempt = reach(host_text, *p, std::move(lookups));
        const auto ok = co_await net::with_timeout(std::move(attempt), limit);
        if (ok) {
            log().info("Device rilevato: %s:%s (%s)", host_text, port_text,
                       shown(o->if_contains("driver_name")));
            co_return true;
        }
        failure = "timed out";
    } catch (const boost::system::system_error& e) {
        // Refused, unreachable, a name that does not resolve, or no socket to be had: the
        // reason alone (what() also names the source line that raised it).
        failure = net::describe(e.code());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log().info("Device non raggiungibile %s:%s: %s", host_text, port_text, failure);
    co_return false;
}

struct Probes {
    std::vector<char> reached;
};

asio::awaitable<void> probe_into(std::shared_ptr<Probes> p, std::size_t i, bj::value entry,
                                 std::chrono::milliseconds limit,
                                 std::shared_ptr<net::NameLookups> lookups) {
    auto probe = probe_entry(std::move(entry), limit, std::move(lookups));
    const bool reached = co_await std::move(probe);
    p->reached[i] = reached ? 1 : 0;
}

}  // namespace

asio::awaitable<void> MachineNode::_device_scan_loop() {
    auto self = shared_from_this();
    while (!_stop.is_set()) {
        bj::array targets = co_await _fetch_device_targets();
        bj::array reached = co_await _probe_targets(targets);
        _last_detected = std::move(reached);
        _update_report([n = _last_detected.size(), total = targets.size()](Report& r) {
            r.devices_reachable = n;
            r.devices_total = total;
        });
        co_await _send_detected_devices();
        const bool stopped = co_await _stop.wait_for(_t.device_scan_interval);
        if (stopped) break;
    }
}

asio::awaitable<bj::array> MachineNode::_fetch_device_targets() {
    auto self = shared_from_this();
    const auto token = _auth->access_token();
    if (!token || token->empty()) {
        log().debug("Scan device LAN: nessun access token, salto");
        co_return bj::array();
    }
    net::HttpRequest req;
    req.url = _auth->api_base + std::string(cloud::DEVICE_TARGETS_PATH);
    req.headers = {{std::string(cloud::AUTH_HEADER), std::string(cloud::BEARER_PREFIX) + *token}};
    req.timeout = cloud::DEVICE_TARGETS_TIMEOUT;
    req.max_body = cloud::DEVICE_TARGETS_MAX_BODY;
    std::string failure;
    try {
        const net::HttpResponse r = co_await _http->async_request(std::move(req));
        if (r.status != 200) {
            log().warning("device-targets HTTP %s: %s", r.status, first_chars(r.body, 300));
            co_return bj::array();
        }
        auto list = kc::json::read_text(r.body);
        if (list && list->is_array()) {
            bj::array& a = list->get_array();
            log().info("device-targets: %d target(i) da provare: %s", a.size(),
                       kc::json::write(*list));
            co_return std::move(a);
        }
        failure = list ? "la risposta non è una lista" : "la risposta non è JSON";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log().warning("device-targets fallito: %s", failure);
    co_return bj::array();
}

asio::awaitable<bj::array> MachineNode::_probe_targets(const bj::array& targets) {
    auto self = shared_from_this();
    // Every probe at once: a long list costs one probe time, not the sum.
    auto p = std::make_shared<Probes>();
    p->reached.assign(targets.size(), 0);
    {
        net::TaskGroup probes(_ex);
        for (std::size_t i = 0; i < targets.size(); ++i)
            probes.spawn(probe_into(p, i, targets[i], _t.device_probe_timeout, _lookups));
        co_await probes.wait();
    }
    bj::array out;
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (p->reached[i]) out.push_back(targets[i]);
    co_return out;
}

asio::awaitable<void> MachineNode::_send_detected_devices() {
    std::string message = detected_devices(_last_detected);
    co_await _send_cloud(std::move(message));
}

}  // namespace kc::bridge
