// The LAN scanner and the device-target cycle on loopback: a /22 with a few listeners (wall
// time, peak probes in flight, descriptors before and after), a /24 of hosts that never answer
// a SYN (a listener with a full accept queue stands in for them), and 200 device targets of
// which half never answer. Prints its figures; run it in the test namespace
// (scripts/isolated.sh build/bin/scan_bench).
#include "bridge/machine_node.h"
#include "json/wire.h"
#include "net/loop.h"
#include "scan/device_scan.h"
#include "session/auth_client.h"
#include "session/token_store.h"
#include "standins/black_hole.h"
#include "standins/cloud_standin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>


#include <cstdio>
#include <filesystem>
#include <future>

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int open_fds() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bj::object scan(kc::net::BridgeLoop& loop, std::string subnet, kc::scan::ScanOptions o) {
    std::promise<bj::object> done;
    asio::co_spawn(loop.io(), kc::scan::scan_network(std::move(subnet), std::move(o)),
                   [&](std::exception_ptr, bj::object r) { done.set_value(std::move(r)); });
    return done.get_future().get();
}

struct NoVault : kc::session::TokenVault {
    void save_refresh_token(const std::string&) override {}
    std::optional<std::string> load_refresh_token() override { return std::nullopt; }
    void clear_refresh_token() override {}
};

}  // namespace

int main() {
    kc::net::BridgeLoop loop;
    loop.start();

    {
        asio::io_context io;
        std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> devices;
        for (auto [host, port] : std::vector<std::pair<const char*, int>>{
                 {"127.0.1.7", 4840}, {"127.0.2.9", 1883}, {"127.0.3.200", 2000}})
            devices.push_back(std::make_unique<asio::ip::tcp::acceptor>(
                io, asio::ip::tcp::endpoint(asio::ip::make_address(host), port)));
        std::atomic<int> now{0}, peak{0};
        kc::scan::ScanOptions o;
        o.sources = kc::scan::AddressSources{};
        o.in_flight = &now;
        o.peak_in_flight = &peak;
        // A first small scan brings up the loop's reactor (its own descriptors) beforehand.
        scan(loop, "127.0.0.1", o);
        const int fds_before = open_fds();
        const auto t0 = Clock::now();
        const bj::object r = scan(loop, "127.0.0.0/22", o);
        const double took = seconds_since(t0);
        std::printf("loopback /22 (15 330 probes, 3 listeners): %.2f s, found %zu, peak in flight %d, "
                    "fds before %d after %d\n",
                    took, r.at("found").as_array().size(), peak.load(), fds_before, open_fds());
    }
    {
        kc::standins::BlackHole hole;
        const int silent = hole.port();
        std::atomic<int> now{0}, peak{0};
        kc::scan::ScanOptions o;
        o.sources = kc::scan::AddressSources{};
        o.in_flight = &now;
        o.peak_in_flight = &peak;
        // Every host of the /24 is sent to the port that never answers: real sockets, real
        // time limits, nothing beyond loopback.
        o.probe = [silent](std::string, int, std::chrono::milliseconds limit) {
            return kc::scan::_tcp_probe("127.0.0.1", silent, limit);
        };
        const auto t0 = Clock::now();
        const bj::object r = scan(loop, "10.99.0.0/24", o);
        std::printf("silent /24 (3 810 probes, none answer): %.2f s (goal <= 12.5 s), peak in "
                    "flight %d, found %zu\n",
                    seconds_since(t0), peak.load(), r.at("found").as_array().size());
    }
    {
        kc::standins::CloudStandIn cloud;
        kc::standins::BlackHole hole;
        const int silent = hole.port();
        asio::io_context io;
        asio::ip::tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
        bj::array list;
        for (int i = 0; i < 200; ++i)
            list.push_back(bj::object{{"host", "127.0.0.1"},
                                      {"port", i % 2 ? silent : open.local_endpoint().port()}});
        std::atomic<Clock::rep> served{0};
        cloud.route("/api/relay/device-targets", [&](const kc::standins::Request&) {
            served = Clock::now().time_since_epoch().count();
            return kc::standins::Reply::json(200, kc::json::write(list));
        });
        auto http = std::make_shared<kc::net::HttpClient>(nullptr);
        auto auth = std::make_shared<kc::session::AuthState>(cloud.base_url(), http,
                                                             std::make_shared<NoVault>());
        auth->_store_session(bj::object{{"access_token", "bench"}, {"refresh_token", "bench"}},
                             std::string("bench"));
        kc::config::Record cfg = kc::config::defaults();
        cfg["machine_node_id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
        cfg["scan_ports"] = bj::array();
        kc::bridge::NodeTimings t;
        t.discovery_sources = kc::discovery::Sources{};
        t.discovery_sources.hosts = [] { return std::vector<std::string>{"127.0.0.1"}; };
        t.device_scan_interval = 3600s;
        t.scan.sources = kc::scan::AddressSources{};
        auto node = std::make_shared<kc::bridge::MachineNode>(loop.executor(), auth, cfg, http, t);
        asio::co_spawn(loop.io(), node->run(), asio::detached);
        const auto end = Clock::now() + 20s;
        double probing = -1;
        while (Clock::now() < end && probing < 0) {
            for (std::size_t i = 0; i < cloud.relay_count() && probing < 0; ++i)
                for (const auto& m : cloud.relay(i).received)
                    if (m.data.starts_with(R"({"type": "detectedDevices", "devices": [{)")) {
                        probing = std::chrono::duration<double>(
                                      Clock::now().time_since_epoch() -
                                      Clock::duration(served.load()))
                                      .count();
                        break;
                    }
            std::this_thread::sleep_for(2ms);
        }
        std::printf("200 device targets, 100 silent: list served to report received %.2f s "
                    "(goal: probing <= 1.6 s)\n",
                    probing);
        node->stop();
        std::this_thread::sleep_for(200ms);
    }
    return 0;
}
