#include "scan/device_scan.h"

#include "net/local_address.h"
#include "net/loop.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <regex>

namespace kc::scan {

namespace asio = boost::asio;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// A whole decimal number without sign or leading zeros, at most `max`.
std::optional<unsigned> parse_decimal(std::string_view s, unsigned max) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    if (s.size() > 1 && s.front() == '0') return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return std::nullopt;
    return static_cast<unsigned>(v);
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t out = 0;
    int parts = 0;
    while (parts < 4) {
        const auto dot = text.find('.');
        const std::string_view part = parts < 3 ? text.substr(0, dot) : text;
        if (parts < 3 && dot == std::string_view::npos) return std::nullopt;
        const auto octet = parse_decimal(part, 255);
        if (!octet) return std::nullopt;
        out = (out << 8) | *octet;
        ++parts;
        if (parts < 4) text.remove_prefix(dot + 1);
    }
    return out;
}

std::string format_ipv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

std::optional<Network> parse_network(std::string_view text) {
    const auto slash = text.find('/');
    const auto address = parse_ipv4(text.substr(0, slash));
    if (!address) return std::nullopt;
    int prefix = 32;
    if (slash != std::string_view::npos) {
        const std::string_view rest = text.substr(slash + 1);
        if (const auto p = parse_decimal(rest, 32)) {
            prefix = static_cast<int>(*p);
        } else if (const auto mask = parse_ipv4(rest)) {
            // A dotted mask must be contiguous ones followed by zeros.
            const std::uint32_t inverted = ~*mask;
            if ((inverted & (inverted + 1)) != 0) return std::nullopt;
            prefix = 32 - std::popcount(inverted);
        } else {
            return std::nullopt;
        }
    }
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return Network{*address & mask, prefix};
}

std::uint64_t host_count(int prefix) {
    if (prefix >= 32) return 1;
    if (prefix == 31) return 2;
    return (std::uint64_t{1} << (32 - prefix)) - 2;
}

std::vector<std::uint32_t> hosts_of(const Network& net) {
    std::vector<std::uint32_t> out;
    if (net.prefix >= 32) return {net.address};
    if (net.prefix == 31) return {net.address, net.address + 1};
    const std::uint64_t count = host_count(net.prefix);
    out.reserve(count);
    for (std::uint64_t i = 1; i <= count; ++i) out.push_back(net.address + static_cast<std::uint32_t>(i));
    return out;
}

double round_latency(double ms) {
    // nearbyint rounds in the current mode, which is to nearest with ties to even.
    return std::nearbyint(ms * 10.0) / 10.0;
}

std::string decode_cp850(std::string_view bytes) {
    // Code points of 0x80 to 0xFF.
    static constexpr char16_t HIGH[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
        0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
        0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1,
        0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD,
        0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2,
        0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534,
        0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
        0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
        0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4,
        0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD,
        0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8, 0x00B0,
        0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
    };
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
            continue;
        }
        const char16_t cp = HIGH[b - 0x80];
        if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::set<std::string> ips_from_ipconfig_output(std::string_view bytes) {
    static const std::regex IPV4(R"(IPv4[^:]*:\s*([0-9]{1,3}(?:\.[0-9]{1,3}){3}))");
    const std::string text = decode_cp850(bytes);
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), IPV4);
         it != std::sregex_iterator(); ++it)
        out.insert(std::string(trim((*it)[1].str())));
    return out;
}

std::vector<std::string> _all_local_subnets(const AddressSources& sources) {
    std::set<std::string> addresses;  // sorted as text, character by character
    const auto add_all = [&](const auto& list) {
        for (const auto& a : list) addresses.insert(a);
    };
    try {
        if (sources.ipconfig) add_all(sources.ipconfig());
    } catch (...) {
    }
    try {
        if (sources.route_address)
            if (auto a = sources.route_address()) addresses.insert(*a);
    } catch (...) {
    }
    try {
        if (sources.host_name_addresses) add_all(sources.host_name_addresses());
    } catch (...) {
    }
    try {
        if (sources.host_by_name) add_all(sources.host_by_name());
    } catch (...) {
    }
    std::vector<std::string> subnets;
    for (const auto& a : addresses) {
        const bool skipped = std::any_of(SKIP_PREFIXES.begin(), SKIP_PREFIXES.end(),
                                         [&](std::string_view p) { return a.starts_with(p); });
        if (skipped) continue;
        const auto ip = parse_ipv4(a);
        if (!ip) continue;
        std::string subnet = format_ipv4(*ip & 0xFFFFFF00u) + "/24";
        if (std::find(subnets.begin(), subnets.end(), subnet) == subnets.end())
            subnets.push_back(std::move(subnet));
    }
    if (subnets.empty()) subnets.emplace_back(FALLBACK_SUBNET);
    return subnets;
}

AddressSources AddressSources::system() {
    AddressSources s;
    s.ipconfig = [] { return _ips_from_ipconfig(); };
    s.route_address = net::route_address;
    s.host_name_addresses = net::host_name_ipv4;
    s.host_by_name = [] { return _host_by_name(); };
    return s;
}

namespace {

asio::awaitable<bool> connect_and_close(asio::ip::tcp::endpoint endpoint) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    co_return true;
}

}  // namespace

asio::awaitable<std::optional<double>> _tcp_probe(std::string host, int port,
                                                  std::chrono::milliseconds timeout) {
    const auto started = Clock::now();
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    if (ec || port <= 0 || port > 65535) co_return std::nullopt;
    try {
        const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        auto op = connect_and_close(endpoint);
        const auto ok = co_await net::with_timeout(std::move(op), timeout);
        if (!ok) co_return std::nullopt;
    } catch (...) {
        co_return std::nullopt;  // refused, unreachable, or no socket to be had
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    co_return round_latency(ms);
}

namespace {

struct Scan {
    std::vector<std::uint32_t> hosts;
    std::vector<std::optional<double>> outcomes;  // host-major, table order within a host
    std::size_t next = 0;
    std::chrono::milliseconds timeout{};
    Probe probe;
    std::atomic<int>* in_flight = nullptr;
    std::atomic<int>* peak = nullptr;
};

// One slot: takes the next waiting probe in list order until none is left.
asio::awaitable<void> probe_worker(std::shared_ptr<Scan> s) {
    for (;;) {
        const std::size_t i = s->next;
        if (i >= s->outcomes.size()) co_return;
        ++s->next;
        if (s->in_flight) {
            const int now = ++*s->in_flight;
            if (s->peak) {
                int seen = s->peak->load();
                while (now > seen && !s->peak->compare_exchange_weak(seen, now)) {
                }
            }
        }
        const std::uint32_t host = s->hosts[i / PLC_PORTS.size()];
        const int port = PLC_PORTS[i % PLC_PORTS.size()].port;
        // Named first: g++ 12 destroys temporaries of a co_await expression twice.
        std::string host_text = format_ipv4(host);
        auto probe = s->probe(std::move(host_text), port, s->timeout);
        const std::optional<double> result = co_await std::move(probe);
        s->outcomes[i] = result;
        if (s->in_flight) --*s->in_flight;
    }
}

}  // namespace

asio::awaitable<bj::object> scan_network(std::string subnet, ScanOptions o) {
    std::string cidr(trim(subnet));
    if (cidr.empty()) {
        // Blocking detection (ipconfig, host-name lookups) stays off the loop.
        auto sources = o.sources;
        auto detect = [sources] { return _all_local_subnets(sources); };
        const std::vector<std::string> subnets = co_await net::run_blocking(std::move(detect));
        cidr = subnets.front();
    }
    bj::object result;
    result["subnet"] = cidr;
    result["found"] = bj::array();
    const auto network = parse_network(cidr);
    if (!network) {
        result["error"] = "Subnet non valida: " + cidr;
        co_return result;
    }
    // Counted before any host is listed, so a /8 or /0 is refused at once.
    if (host_count(network->prefix) > MAX_HOSTS) {
        result["error"] = "Subnet troppo grande (max /22)";
        co_return result;
    }
    auto s = std::make_shared<Scan>();
    s->hosts = hosts_of(*network);
    s->outcomes.resize(s->hosts.size() * PLC_PORTS.size());
    s->timeout = o.probe_timeout;
    s->probe = o.probe ? o.probe : Probe(_tcp_probe);
    s->in_flight = o.in_flight;
    s->peak = o.peak_in_flight;
    {
        net::TaskGroup slots(co_await asio::this_coro::executor);
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(std::max(1, o.max_concurrent)),
                                  s->outcomes.size());
        for (std::size_t w = 0; w < n; ++w) slots.spawn(probe_worker(s));
        co_await slots.wait();
    }
    // Hosts by their dotted text; one host's outcomes keep table order.
    std::vector<std::size_t> order(s->hosts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::string> texts;
    texts.reserve(s->hosts.size());
    for (auto h : s->hosts) texts.push_back(format_ipv4(h));
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
    bj::array& found = result["found"].as_array();
    for (const std::size_t h : order) {
        for (std::size_t p = 0; p < PLC_PORTS.size(); ++p) {
            const auto& latency = s->outcomes[h * PLC_PORTS.size() + p];
            if (!latency) continue;
            const PlcPort& row = PLC_PORTS[p];
            found.push_back(bj::object{{"host", texts[h]},
                                       {"port", row.port},
                                       {"type", row.type},
                                       {"plctype", row.plctype},
                                       {"label", row.label},
                                       {"latency_ms", *latency}});
        }
    }
    co_return result;
}

}  // namespace kc::scan
