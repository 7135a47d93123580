// The LAN scanner: subnet rules, probe order and the slot limit with an injected probe, and the
// real TCP probe against listeners on 127.0.0.0/8. The default subnet comes from injected
// address sources only: nothing here probes this machine's real network.
#include "scan/device_scan.h"

#include "json/wire.h"
#include "net/loop.h"
#include "support/on_loop.h"
#include "standins/black_hole.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <filesystem>
#include <future>
#include <mutex>

namespace asio = boost::asio;
namespace bj = boost::json;
namespace scan = kc::scan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kc::test::on_loop;

namespace {

// Records every probe in the order it started; answers from a table, after `delay`.
struct FakeProbes {
    std::mutex mu;
    std::vector<std::pair<std::string, int>> started;
    std::map<std::pair<std::string, int>, double> open;
    std::chrono::milliseconds delay{0};
    std::atomic<int> now{0}, peak{0};

    scan::ScanOptions options(int slots = scan::MAX_CONCURRENT) {
        scan::ScanOptions o;
        o.sources = scan::AddressSources{};  // nothing from the system
        o.max_concurrent = slots;
        o.in_flight = &now;
        o.peak_in_flight = &peak;
        o.probe = [this](std::string host, int port,
                         std::chrono::milliseconds) -> asio::awaitable<std::optional<double>> {
            {
                std::lock_guard l(mu);
                started.emplace_back(host, port);
            }
            if (delay.count() > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor, delay);
                co_await t.async_wait(asio::use_awaitable);
            }
            std::lock_guard l(mu);
            auto it = open.find({host, port});
            if (it == open.end()) co_return std::nullopt;
            co_return it->second;
        };
        return o;
    }
};

bj::object run_scan(kc::net::BridgeLoop& loop, std::string subnet, scan::ScanOptions o) {
    return on_loop(loop, scan::scan_network(std::move(subnet), std::move(o)));
}

}  // namespace

TEST(SubnetRules, ParsingMasksHostBitsAndHostCounts) {
    struct Case {
        const char* text;
        std::optional<std::pair<const char*, int>> net;
    };
    const Case cases[] = {
        {"10.0.0.0/24", {{"10.0.0.0", 24}}},
        {"192.168.1.77/24", {{"192.168.1.0", 24}}},
        {"192.168.1.5", {{"192.168.1.5", 32}}},
        {"10.1.2.3/255.255.255.0", {{"10.1.2.0", 24}}},
        {"10.1.2.3/255.255.252.0", {{"10.1.0.0", 22}}},
        {"0.0.0.0/0", {{"0.0.0.0", 0}}},
        {"10.0.0.1/31", {{"10.0.0.0", 31}}},
        {"010.0.0.0/24", std::nullopt},
        {"abc", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.4/", std::nullopt},
        {"1.2.3.4/33", std::nullopt},
        {"1.2.3.4/024", std::nullopt},
        {"1.2.3.4/255.0.255.0", std::nullopt},
        {"1.2.3.4 /24", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto n = scan::parse_network(c.text);
        ASSERT_EQ(n.has_value(), c.net.has_value()) << c.text;
        if (!n) continue;
        EXPECT_EQ(scan::format_ipv4(n->address), c.net->first) << c.text;
        EXPECT_EQ(n->prefix, c.net->second) << c.text;
    }
    EXPECT_EQ(scan::host_count(22), 1022u);
    EXPECT_EQ(scan::host_count(21), 2046u);
    EXPECT_EQ(scan::host_count(24), 254u);
    EXPECT_EQ(scan::host_count(30), 2u);
    EXPECT_EQ(scan::host_count(31), 2u);
    EXPECT_EQ(scan::host_count(32), 1u);
    EXPECT_EQ(scan::host_count(0), 4294967294u);
    EXPECT_EQ(scan::round_latency(1.25), 1.2);  // ties to even
    EXPECT_EQ(scan::round_latency(1.75), 1.8);
    EXPECT_EQ(scan::round_latency(12.04), 12.0);
}

TEST(ScanNetwork, RefusedSubnetsProbeNothing) {
    kc::net::BridgeLoop loop;
    loop.start();
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"abc", R"j({"subnet": "abc", "found": [], "error": "Subnet non valida: abc"})j"},
        {" 010.0.0.0/24\t",
         R"j({"subnet": "010.0.0.0/24", "found": [], "error": "Subnet non valida: 010.0.0.0/24"})j"},
        {"10.0.0.0/21",
         R"j({"subnet": "10.0.0.0/21", "found": [], "error": "Subnet troppo grande (max /22)"})j"},
        {"10.0.0.0/8",
         R"j({"subnet": "10.0.0.0/8", "found": [], "error": "Subnet troppo grande (max /22)"})j"},
        {"0.0.0.0/0",
         R"j({"subnet": "0.0.0.0/0", "found": [], "error": "Subnet troppo grande (max /22)"})j"},
    };
    for (const auto& c : cases) {
        FakeProbes probes;
        const auto t0 = Clock::now();
        const bj::object r = run_scan(loop, c.in, probes.options());
        EXPECT_EQ(kc::json::write(r), c.out) << c.in;
        EXPECT_TRUE(probes.started.empty()) << c.in;
        EXPECT_LT(Clock::now() - t0, 200ms) << c.in;  // a /0 is refused before listing hosts
    }
}

TEST(ScanNetwork, ProbeListIsHostMajorInTableOrderAndHostsAreWhatThePrefixGives) {
    kc::net::BridgeLoop loop;
    loop.start();
    struct Case {
        const char* subnet;
        const char* first;
        const char* last;
        std::size_t hosts;
    };
    for (const Case c : {Case{" 10.0.0.0/24 ", "10.0.0.1", "10.0.0.254", 254},
                         Case{"192.168.1.77/24", "192.168.1.1", "192.168.1.254", 254},
                         Case{"192.168.1.5", "192.168.1.5", "192.168.1.5", 1},
                         Case{"10.0.0.7/31", "10.0.0.6", "10.0.0.7", 2},
                         Case{"10.0.0.0/22", "10.0.0.1", "10.0.3.254", 1022}}) {
        FakeProbes probes;
        // One slot: the probes start exactly in list order.
        const bj::object r = run_scan(loop, c.subnet, probes.options(1));
        EXPECT_TRUE(r.at("found").as_array().empty()) << c.subnet;
        ASSERT_EQ(probes.started.size(), c.hosts * scan::PLC_PORTS.size()) << c.subnet;
        EXPECT_EQ(probes.started.front().first, c.first);
        EXPECT_EQ(probes.started.back().first, c.last);
        for (std::size_t i = 0; i < probes.started.size(); ++i)
            ASSERT_EQ(probes.started[i].second, scan::PLC_PORTS[i % scan::PLC_PORTS.size()].port)
                << c.subnet << " probe " << i;
        EXPECT_EQ(probes.peak.load(), 1);
    }
    FakeProbes probes;
    EXPECT_EQ(run_scan(loop, " 10.0.0.0/24 ", probes.options()).at("subnet"), "10.0.0.0/24");
    EXPECT_EQ(run_scan(loop, "192.168.1.77/24", probes.options()).at("subnet"), "192.168.1.77/24");
}

TEST(ScanNetwork, AtMost128InProgressAndWaitingProbesTakeSlotsInListOrder) {
    kc::net::BridgeLoop loop;
    loop.start();
    FakeProbes probes;
    probes.delay = 20ms;
    run_scan(loop, "10.0.0.0/27", probes.options());  // 30 hosts, 450 probes
    EXPECT_EQ(probes.peak.load(), scan::MAX_CONCURRENT);
    ASSERT_EQ(probes.started.size(), 30u * scan::PLC_PORTS.size());
    // Started exactly in list order: host-major, table order within a host.
    for (std::size_t i = 0; i < probes.started.size(); ++i) {
        const std::size_t n = scan::PLC_PORTS.size();
        ASSERT_EQ(probes.started[i].first, "10.0.0." + std::to_string(1 + i / n)) << i;
        ASSERT_EQ(probes.started[i].second, scan::PLC_PORTS[i % n].port) << i;
    }
}

TEST(ScanNetwork, FoundEntriesSortedByHostTextInTableOrderWithOneDecimal) {
    kc::net::BridgeLoop loop;
    loop.start();
    FakeProbes probes;
    probes.open = {{{"192.168.1.2", 502}, 3.4},  // latencies as the real probe rounds them
                   {{"192.168.1.10", 502}, 12.0},
                   {{"192.168.1.10", 102}, 0.5}};
    const bj::object r = run_scan(loop, "192.168.1.0/28", probes.options());
    EXPECT_EQ(kc::json::write(r),
              std::string(R"({"subnet": "192.168.1.0/28", "found": [)"
              R"j({"host": "192.168.1.10", "port": 102, "type": "s7", "plctype": "", "label": "Siemens S7 (ISO-TCP)", "latency_ms": 0.5}, )j"
              R"({"host": "192.168.1.10", "port": 502, "type": "modbus_tcp", "plctype": "", "label": "Modbus TCP", "latency_ms": 12.0}, )"
              R"({"host": "192.168.1.2", "port": 502, "type": "modbus_tcp", "plctype": "", "label": "Modbus TCP", "latency_ms": 3.4}]})"));
}

TEST(LocalSubnets, SortedAddressesSkipsAndTheFallback) {
    struct Case {
        std::set<std::string> ipconfig;
        std::optional<std::string> route;
        std::vector<std::string> by_name;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{}, "192.168.5.20", {"10.1.2.3"}, {"10.1.2.0/24", "192.168.5.0/24"}},
        {{"127.0.0.1", "169.254.3.4"}, "172.17.0.1", {"224.0.0.5", "172.18.1.1"},
         {"192.168.1.0/24"}},
        {{}, std::nullopt, {}, {"192.168.1.0/24"}},
        {{"10.0.0.9", "10.0.0.10"}, "10.0.0.200", {"not-an-address", "010.1.1.1"},
         {"10.0.0.0/24"}},
        // Text order, not numeric: "172.20…" sorts before "192…", "9.…" after both.
        {{"9.9.9.9", "192.168.0.3"},
         "172.20.1.1",
         {},
         {"172.20.1.0/24", "192.168.0.0/24", "9.9.9.0/24"}},
    };
    for (const auto& c : cases) {
        scan::AddressSources s;
        s.ipconfig = [&] { return c.ipconfig; };
        s.route_address = [&] { return c.route; };
        s.host_name_addresses = [&] { return c.by_name; };
        s.host_by_name = []() -> std::vector<std::string> { throw std::runtime_error("no lookup"); };
        EXPECT_EQ(scan::_all_local_subnets(s), c.expected);
    }
}

TEST(ScanNetwork, ABlankSubnetScansTheDetectedDefault) {
    kc::net::BridgeLoop loop;
    loop.start();
    FakeProbes probes;
    auto o = probes.options();
    o.sources.route_address = [] { return std::optional<std::string>("10.1.2.3"); };
    o.sources.host_by_name = [] { return std::vector<std::string>{"192.168.5.20"}; };
    const bj::object r = run_scan(loop, "   ", o);
    EXPECT_EQ(r.at("subnet"), "10.1.2.0/24");
    EXPECT_FALSE(r.contains("error"));
    EXPECT_EQ(probes.started.size(), 254u * scan::PLC_PORTS.size());
    EXPECT_EQ(probes.started.front().first, "10.1.2.1");
}

TEST(TcpProbe, OpenClosedAndSilentPortsOnLoopback) {
    kc::net::BridgeLoop loop;
    loop.start();
    asio::io_context io;
    asio::ip::tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
    const int open_port = open.local_endpoint().port();
    asio::ip::tcp::acceptor closing(io, {asio::ip::make_address("127.0.0.1"), 0});
    const int closed_port = closing.local_endpoint().port();
    closing.close();  // nothing listens there now: refused at once

    const auto latency = on_loop(loop, scan::_tcp_probe("127.0.0.1", open_port));
    ASSERT_TRUE(latency.has_value());
    EXPECT_GE(*latency, 0.0);
    EXPECT_LT(*latency, 400.0);
    EXPECT_EQ(*latency, scan::round_latency(*latency));  // one decimal

    auto t0 = Clock::now();
    EXPECT_FALSE(on_loop(loop, scan::_tcp_probe("127.0.0.1", closed_port)).has_value());
    EXPECT_LT(Clock::now() - t0, 200ms);

    kc::standins::BlackHole silent;
    t0 = Clock::now();
    EXPECT_FALSE(on_loop(loop, scan::_tcp_probe("127.0.0.1", silent.port())).has_value());
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 380ms);  // a port that accepts only after 0.4 s counts as closed
    EXPECT_LT(took, 800ms);
}

TEST(ScanNetwork, ALoopbackSubnetFindsItsListeners) {
    kc::net::BridgeLoop loop;
    loop.start();
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> devices;
    // Away from 127.0.0.1, where tests running beside this one listen on ports of the table.
    for (auto [host, port] : std::vector<std::pair<const char*, int>>{
             {"127.0.0.11", 4840}, {"127.0.0.13", 2000}, {"127.0.0.13", 1883}}) {
        devices.push_back(std::make_unique<asio::ip::tcp::acceptor>(
            io, asio::ip::tcp::endpoint(asio::ip::make_address(host), port)));
    }
    scan::ScanOptions o;
    o.sources = scan::AddressSources{};
    const bj::object r = run_scan(loop, "127.0.0.8/29", o);
    const auto& found = r.at("found").as_array();
    ASSERT_EQ(found.size(), 3u) << kc::json::write(r);
    EXPECT_EQ(found[0].at("host"), "127.0.0.11");
    EXPECT_EQ(found[0].at("port"), 4840);
    EXPECT_EQ(found[0].at("type"), "opcua");
    EXPECT_EQ(found[1].at("host"), "127.0.0.13");
    EXPECT_EQ(found[1].at("port"), 2000);  // table order: 2000 comes before 1883
    EXPECT_EQ(found[1].at("plctype"), "iQ-R");
    EXPECT_EQ(found[2].at("port"), 1883);
    EXPECT_TRUE(found[2].at("latency_ms").is_double());
}

TEST(Ipconfig, CodePage850OutputOfSeveralAdapters) {
    EXPECT_EQ(scan::decode_cp850("Modalit\x85 \x8a \x82 \x97 \xf8"), "Modalità è é ù °");
    // Italian and English adapters, IPv6 lines and other addresses that must not match.
    const std::string out =
        "\r\nConfigurazione IP di Windows\r\n\r\n"
        "   Nome host . . . . . . . . . . . . . . : PC-LINEA\r\n"
        "Scheda Ethernet Connessione alla rete locale (LAN):\r\n\r\n"
        "   Descrizione . . . . . . . . . . . . . : Intel(R) Ethernet \x87 \x85\r\n"
        "   Indirizzo IPv6 locale rispetto al collegamento . : fe80::1c2b:3a4d:5e6f:7a8b%12(Preferenziale)\r\n"
        "   Indirizzo IPv4. . . . . . . . . . . . : 192.168.10.21(Preferenziale)\r\n"
        "   Subnet mask . . . . . . . . . . . . . : 255.255.255.0\r\n"
        "   Gateway predefinito . . . . . . . . . : 192.168.10.1\r\n"
        "   Server DNS . . . . . . . . . . . . .  : 192.168.10.2\r\n\r\n"
        "Ethernet adapter Plant network:\r\n\r\n"
        "   IPv6 Address. . . . . . . . . . . : 2001:db8::5(Preferred)\r\n"
        "   IPv4 Address. . . . . . . . . . . :   10.4.0.7(Preferred)\r\n"
        "   Autoconfiguration IPv4 Address. . : 169.254.12.1(Preferred)\r\n";
    EXPECT_EQ(scan::ips_from_ipconfig_output(out),
              (std::set<std::string>{"10.4.0.7", "169.254.12.1", "192.168.10.21"}));
    EXPECT_TRUE(scan::ips_from_ipconfig_output("IPv6 Address: ::1\r\n").empty());
}

// Descriptor limits are a POSIX matter; Windows has none for sockets.
#if !defined(_WIN32)
TEST(TcpProbe, AProbeWithoutASocketCountsAsClosedAndTheScanEnds) {
    kc::net::BridgeLoop loop;
    loop.start();
    asio::io_context io;
    asio::ip::tcp::acceptor device(io, {asio::ip::make_address("127.0.0.1"), 4840});
    scan::ScanOptions o;
    o.sources = scan::AddressSources{};
    // The loop's own services (reactor, timers) exist before descriptors run short.
    run_scan(loop, "127.0.0.1", o);
    // Leave room for only a couple of sockets: most probes of the scan cannot get one.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int used = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++used;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(used + 2);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const bj::object r = run_scan(loop, "127.0.0.0/29", o);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(r.at("subnet"), "127.0.0.0/29");
    EXPECT_FALSE(r.contains("error"));
    EXPECT_LE(r.at("found").as_array().size(), 1u);  // whatever got a socket; no crash, no hang
}
#endif
