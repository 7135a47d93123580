#include "discovery/local_discovery.h"

#include "json/wire.h"
#include "net/loop.h"
#include "standins/runtime_standin.h"
#include "standins/trickler.h"
#include "support/node_fixture.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace d = kc::discovery;
using kc::standins::RuntimeStandIn;

namespace {

std::vector<d::LocalRuntime> run_discover(std::vector<int> ports, d::Sources sources) {
    kc::net::BridgeLoop loop;
    loop.start();
    auto out = std::make_shared<std::promise<std::vector<d::LocalRuntime>>>();
    auto http = kc::test::test_http();
    boost::asio::co_spawn(
        loop.io(),
        [&]() -> boost::asio::awaitable<void> {
            auto found = co_await d::discover(ports, http, sources);
            out->set_value(std::move(found));
        },
        boost::asio::detached);
    // A pass that never ends fails here rather than holding the whole test program.
    auto done = out->get_future();
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "discover() did not return within 20 s";
        loop.stop();
        loop.join_for(std::chrono::seconds(2));
        return {};
    }
    return done.get();
}

d::Sources hosts(std::vector<std::string> list, std::vector<int> registry = {}) {
    d::Sources s;
    s.hosts = [list] { return list; };
    s.registry_ports = [registry] { return registry; };
    return s;
}

}  // namespace

TEST(LocalHosts, LoopbackFirstThenOwnAddressesThenTheRouteOnlyWhenNeeded) {
    struct Case {
        std::vector<std::string> resolved;
        std::optional<std::string> route;
        std::vector<std::string> expected;
        bool route_asked;
    };
    const Case cases[] = {
        {{"192.168.1.50", "127.0.1.1", "10.1.2.3", "192.168.1.50"},
         "172.16.0.9",
         {"127.0.0.1", "192.168.1.50", "10.1.2.3"},
         false},
        {{"127.0.1.1"}, "10.0.0.7", {"127.0.0.1", "10.0.0.7"}, true},
        {{}, std::nullopt, {"127.0.0.1"}, true},
        {{}, "127.0.0.5", {"127.0.0.1"}, true},
    };
    for (const auto& c : cases) {
        bool asked = false;
        d::Sources s;
        s.host_name_addresses = [&] { return c.resolved; };
        s.route_address = [&] {
            asked = true;
            return c.route;
        };
        EXPECT_EQ(d::_local_hosts(s), c.expected);
        EXPECT_EQ(asked, c.route_asked);
    }
}

TEST(RunningPorts, MarkersThatCountAndThoseSkipped) {
    kc::test::TempDir dir;
    const std::pair<const char*, std::string> files[] = {
        {"a.json", R"({"port": 5819})"},
        {"B.JSON", R"({"port": "5820"})"},
        {"c.json", R"({"port": 58.9})"},
        {"bom.json", "\xEF\xBB\xBF{\"port\": 6001}"},
        {"list.json", "[6002]"},
        {"word.json", R"({"port": "x6003"})"},
        {"none.json", R"({"other": 6004})"},
        {"cut.json", R"({"port": 60)"},
        {"note.txt", R"({"port": 6005})"},
        // Beyond an int: refused, not wrapped (2^32 + 8000 would wrap onto 8000).
        {"big.json", R"({"port": 4294975296})"},
        {"huge.json", R"({"port": 1e10})"},
        {"bigtext.json", R"({"port": "4294975296"})"},
        // No port a runtime can listen on.
        {"over.json", R"({"port": 70000})"},
        {"negative.json", R"({"port": -1})"},
        {"zero.json", R"({"port": 0})"},
        {"zerotext.json", R"({"port": "0"})"},
        {"overtext.json", R"({"port": "65536"})"},
        {"top.json", R"({"port": 65535})"},
        // A marker is a few bytes: one past the bound is never read.
        {"padded.json", R"({"port": 6006, "pad": ")" + std::string(5000, 'x') + "\"}"},
    };
    for (const auto& [name, content] : files) kc::test::write_file(dir / name, content);
#if !defined(_WIN32)
    // Not regular files: a device (read whole, it never ends), a folder.
    std::filesystem::create_symlink("/dev/zero", dir / "zero-device.json");
    std::filesystem::create_directory(dir / "folder.json");
#endif
    auto ports = d::read_running_ports(dir.path());
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<int>{58, 5819, 5820, 65535}));
    EXPECT_TRUE(d::read_running_ports(dir / "missing").empty());
#if !defined(_WIN32)
    EXPECT_TRUE(d::_registry_ports().empty());  // only Windows publishes markers
#endif
}

TEST(ConfiguredPorts, OnlyTcpPortsOfTheListInOrder) {
    const auto ports = [](const char* json) {
        const auto v = kc::json::read_text(json);
        return d::configured_ports(v ? &*v : nullptr);
    };
    EXPECT_EQ(ports("[8001, 8000, 8001]"), (std::vector<int>{8001, 8000, 8001}));
    EXPECT_EQ(ports("[0, -1, 70000, 65536, 1, 65535, 4294975296, 8000.5, \"8002\", null]"),
              (std::vector<int>{1, 65535}));
    EXPECT_TRUE(ports("\"8000\"").empty());
    EXPECT_TRUE(d::configured_ports(nullptr).empty());
}

TEST(StatusAnswers, WhatCountsAsARuntime) {
    struct Case {
        unsigned status;
        std::string body;
        bool counts;
        bool running;
    };
    const Case cases[] = {
        {200, R"({"running": true, "project": "p1"})", true, true},
        {200, R"({"running": 1})", true, true},
        {200, R"({"running": false, "project": "p1"})", true, false},
        {200, R"({"running": null})", true, false},
        {200, R"({"running": ""})", true, false},
        {500, R"({"running": true})", false, false},
        {404, R"({"running": true})", false, false},
        {200, R"({"project": "p1"})", false, false},
        {200, R"([{"running": true}])", false, false},
        {200, "running", false, false},
    };
    for (const auto& c : cases) {
        auto r = d::parse_status(c.status, c.body, "127.0.0.1", 8000);
        EXPECT_EQ(r.has_value(), c.counts) << c.status << " " << c.body;
        if (r) {
            EXPECT_EQ(r->running, c.running) << c.body;
        }
    }
    auto r = d::parse_status(200, R"({"running": true, "project": {"id": 7}})", "10.0.0.1", 8003);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->host, "10.0.0.1");
    EXPECT_EQ(r->port, 8003);
    EXPECT_EQ(kc::json::write(*r->project_id), R"({"id": 7})");
}

TEST(Discover, OneRecordPerPortRankedRunningFirstThenByPort) {
    // Port A answers on two addresses: the first host wins whatever its running flag.
    RuntimeStandIn a_loop({.address = "127.0.0.1"});
    RuntimeStandIn a_other({.address = "127.0.0.2", .port = a_loop.port()});
    a_loop.set_running(false);
    a_other.set_running(true);
    RuntimeStandIn b({.address = "127.0.0.1"});
    b.set_running(true);
    RuntimeStandIn c({.address = "127.0.0.1"});
    c.set_status(200, R"({"project": "p1"})");  // no "running": not a runtime
    RuntimeStandIn e({.address = "127.0.0.1"});
    e.set_status(404, R"({"running": true})");
    const int dead = kc::standins::free_port();

    // Configured ports with a repeat, plus a registry port.
    const std::vector<int> ports = {b.port(), a_loop.port(), b.port(), c.port(), dead};
    auto found = run_discover(ports, hosts({"127.0.0.1", "127.0.0.2"}, {e.port()}));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].port, b.port());
    EXPECT_TRUE(found[0].running);
    EXPECT_EQ(found[1].port, a_loop.port());
    EXPECT_EQ(found[1].host, "127.0.0.1");
    EXPECT_FALSE(found[1].running);
    EXPECT_EQ(kc::json::write(*found[0].project_id), R"("p1")");

    // Each candidate was probed once: host-major, each port once.
    EXPECT_EQ(b.requests_to("/api/runtime/status").size(), 1u);
    EXPECT_EQ(a_loop.requests_to("/api/runtime/status").size(), 1u);
    EXPECT_EQ(a_other.requests_to("/api/runtime/status").size(), 1u);
    EXPECT_EQ(e.requests_to("/api/runtime/status").size(), 1u);  // the registry port was probed

    // Two running runtimes rank by port.
    a_loop.set_running(true);
    found = run_discover({b.port(), a_loop.port()}, hosts({"127.0.0.1"}));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_LT(found[0].port, found[1].port);

    EXPECT_TRUE(run_discover({}, hosts({"127.0.0.1"})).empty());
}

TEST(Discover, AHangingProbeIsBoundedByItsTimeLimit) {
    RuntimeStandIn slow;
    slow.reply("/api/runtime/status", kc::standins::Reply{.hang = true});
    RuntimeStandIn ok;
    const auto t0 = std::chrono::steady_clock::now();
    auto found = run_discover({slow.port(), ok.port()}, hosts({"127.0.0.1"}));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port, ok.port());
    EXPECT_GE(took, 1900ms);  // waited for the slow probe's limit, all probes together
    EXPECT_LT(took, 8s);
}

TEST(Discover, AStatusAnswerThatNeverEndsIsBoundedByTheSameLimit) {
    // A camera's stream or an event source on a scanned port: its answer keeps coming, a byte
    // at a time, so a limit per read would never end the probe.
    kc::standins::Trickler stream(std::chrono::milliseconds(50));
    RuntimeStandIn ok;
    const auto t0 = std::chrono::steady_clock::now();
    auto found = run_discover({stream.port(), ok.port()}, hosts({"127.0.0.1"}));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port, ok.port());
    EXPECT_GE(stream.requests(), 1);
    EXPECT_LT(took, 6s);
}
