#include "discovery/local_discovery.h"

#include "contracts/runtime.h"
#include "json/wire.h"
#include "net/local_address.h"
#include "net/loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace kc::discovery {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace rt = kc::contracts::runtime;

namespace {

bool truthy(const bj::value& v) { return !kc::json::is_empty(v); }

}  // namespace

Sources Sources::system() {
    return Sources{net::host_name_ipv4, net::route_address, _registry_ports, nullptr};
}

std::vector<std::string> _local_hosts(const Sources& s) {
    std::vector<std::string> hosts = {"127.0.0.1"};
    auto add = [&](const std::string& a) {
        if (a.rfind("127.", 0) == 0) return;
        if (std::find(hosts.begin(), hosts.end(), a) != hosts.end()) return;
        hosts.push_back(a);
    };
    if (s.host_name_addresses) {
        for (const auto& a : s.host_name_addresses()) add(a);
    }
    if (hosts.size() == 1 && s.route_address) {
        if (auto a = s.route_address()) add(*a);
    }
    return hosts;
}

std::vector<int> read_running_ports(const std::filesystem::path& folder) {
    std::vector<int> ports;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) return ports;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        // The name as the system holds it (wide on Windows): converting it could throw for a
        // file named outside the code page.
        const auto name = it->path().filename().native();
        if (name.size() < 5) continue;
        std::string tail;
        for (auto c : name.substr(name.size() - 5))
            tail += static_cast<unsigned long>(c) < 128
                        ? static_cast<char>(std::tolower(static_cast<int>(c)))
                        : '?';
        if (tail != ".json") continue;
        // Only a small regular file can be a marker: a huge one, a device or a link to one
        // (read whole, /dev/zero never ends) is passed over.
        std::error_code st;
        if (!std::filesystem::is_regular_file(it->path(), st) || st) continue;
        const auto size = std::filesystem::file_size(it->path(), st);
        if (st || size > rt::MARKER_MAX_BYTES) continue;
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) continue;
        std::string text(static_cast<std::size_t>(rt::MARKER_MAX_BYTES) + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (static_cast<std::uintmax_t>(in.gcount()) > rt::MARKER_MAX_BYTES) continue;  // it grew
        text.resize(static_cast<std::size_t>(in.gcount()));
        auto v = kc::json::read_text(text);  // a byte-order mark is not JSON here
        if (!v || !v->is_object()) continue;
        const bj::value* port = v->get_object().if_contains(rt::M_PORT);
        if (port == nullptr) continue;
        // A port a runtime cannot listen on (0, negative, past 65535) is no candidate.
        if (port->is_int64()) {
            if (rt::valid_port(port->get_int64()))
                ports.push_back(static_cast<int>(port->get_int64()));
        } else if (port->is_uint64()) {
            if (port->get_uint64() <= 65535u &&
                rt::valid_port(static_cast<long long>(port->get_uint64())))
                ports.push_back(static_cast<int>(port->get_uint64()));
        } else if (port->is_double()) {
            const double d = std::trunc(port->get_double());
            if (std::isfinite(d) && d >= 1 && d <= 65535) ports.push_back(static_cast<int>(d));
        } else if (port->is_string()) {
            const std::string t(port->get_string());
            std::size_t used = 0;
            try {
                const long n = std::stol(t, &used, 10);
                // Surrounding blanks are tolerated, as an integer conversion of a text would.
                while (used < t.size() && std::isspace(static_cast<unsigned char>(t[used]))) ++used;
                if (used == t.size() && rt::valid_port(n)) ports.push_back(static_cast<int>(n));
            } catch (...) {
            }
        }
    }
    return ports;
}

std::vector<int> configured_ports(const bj::value* v) {
    std::vector<int> ports;
    if (v == nullptr || !v->is_array()) return ports;
    for (const auto& p : v->get_array()) {
        if (p.is_int64() && rt::valid_port(p.get_int64()))
            ports.push_back(static_cast<int>(p.get_int64()));
        else if (p.is_uint64() && p.get_uint64() >= 1u && p.get_uint64() <= 65535u)
            ports.push_back(static_cast<int>(p.get_uint64()));
    }
    return ports;
}

std::optional<LocalRuntime> parse_status(unsigned status, const std::string& body,
                                         const std::string& host, int port) {
    if (status != 200) return std::nullopt;
    auto v = kc::json::read_text(body);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->get_object();
    const bj::value* running = o.if_contains(rt::M_RUNNING);
    if (running == nullptr) return std::nullopt;
    LocalRuntime r;
    r.port = port;
    r.host = host;
    r.running = truthy(*running);
    if (const bj::value* p = o.if_contains(rt::M_PROJECT)) r.project_id = *p;
    return r;
}

std::vector<LocalRuntime> rank(const std::vector<std::optional<LocalRuntime>>& results) {
    std::vector<LocalRuntime> kept;
    std::set<int> seen;
    for (const auto& r : results) {
        if (!r || seen.count(r->port)) continue;
        seen.insert(r->port);
        kept.push_back(*r);
    }
    std::sort(kept.begin(), kept.end(), [](const LocalRuntime& a, const LocalRuntime& b) {
        if (a.running != b.running) return a.running;
        return a.port < b.port;
    });
    return kept;
}

asio::awaitable<std::vector<LocalRuntime>> discover(std::vector<int> ports,
                                                    std::shared_ptr<net::HttpClient> client,
                                                    Sources sources) {
    // Name resolution and file reads block: they run on a worker, before any probe.
    struct Start {
        std::vector<std::string> hosts;
        std::vector<int> registry;
    };
    // By value: a cancelled discovery does not wait for the worker, which may outlive it.
    auto first_steps = [sources] {
        Start s;
        s.hosts = sources.hosts ? sources.hosts() : _local_hosts(sources);
        if (sources.registry_ports) s.registry = sources.registry_ports();
        return s;
    };
    Start start = co_await net::run_blocking(std::move(first_steps));
    std::set<int> port_set(ports.begin(), ports.end());
    port_set.insert(start.registry.begin(), start.registry.end());

    struct Candidate {
        std::string host;
        int port;
    };
    std::vector<Candidate> candidates;
    for (const auto& h : start.hosts)
        for (int p : port_set) candidates.push_back({h, p});

    auto results = std::make_shared<std::vector<std::optional<LocalRuntime>>>(candidates.size());
    if (candidates.empty()) co_return std::vector<LocalRuntime>{};

    // Every probe at once; the call waits for the last one.
    auto ex = co_await asio::this_coro::executor;
    auto remaining = std::make_shared<std::size_t>(candidates.size());
    auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate c = candidates[i];
        asio::co_spawn(
            ex,
            [client, c, results, i]() -> asio::awaitable<void> {
                net::HttpRequest req;
                req.url = "http://" + c.host + ":" + std::to_string(c.port) +
                          std::string(rt::STATUS_PATH);
                req.timeout = rt::STATUS_PROBE_TIMEOUT;
                req.max_body = rt::STATUS_MAX_BODY;
                try {
                    auto r = co_await client->async_request(std::move(req));
                    (*results)[i] = parse_status(r.status, r.body, c.host, c.port);
                } catch (...) {
                    // No answer: this candidate contributes nothing.
                }
            },
            [remaining, done](std::exception_ptr) {
                if (--*remaining == 0) done->cancel();
            });
    }
    while (*remaining > 0) {
        boost::system::error_code ignored;
        co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return rank(*results);
}

}  // namespace kc::discovery
