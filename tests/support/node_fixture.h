// A machine node running on its own bridge loop against the stand-in cloud and relay.
#pragma once

#include "bridge/machine_node.h"
#include "bridge/protocol.h"
#include "net/tls.h"
#include "session/auth_client.h"
#include "standins/cloud_standin.h"
#include "support/fake_vault.h"
#include "support/test_ca.h"

#include <boost/asio/co_spawn.hpp>

#include <future>

namespace kc::test {

using namespace std::chrono_literals;

// Short timings that keep the ratios of the real ones.
inline bridge::NodeTimings fast_node_timings() {
    bridge::NodeTimings t;
    t.ping_interval = 150ms;
    t.reconnect_first = 50ms;
    t.reconnect_max = 400ms;
    t.token_wait = 50ms;
    t.discovery_interval = 160ms;
    t.discovery_interval_idle = 60ms;
    t.device_scan_interval = 300ms;
    t.relay_idle_timeout = 600ms;
    t.handshake_timeout = 3s;
    t.local_handshake_timeout = 3s;
    // Discovery looks at loopback only and at no registry.
    t.discovery_sources = discovery::Sources{};
    t.discovery_sources.hosts = [] { return std::vector<std::string>{"127.0.0.1"}; };
    // Scans never look at this machine's real addresses; a test that scans the default subnet
    // also replaces the probe.
    t.scan.sources = scan::AddressSources{};
    t.scan.sources.route_address = [] { return std::optional<std::string>("10.20.30.40"); };
    t.scan.probe = [](std::string host, int port,
                      std::chrono::milliseconds limit) -> boost::asio::awaitable<std::optional<double>> {
        if (!host.starts_with("127.")) co_return std::nullopt;  // never beyond loopback
        auto probe = scan::_tcp_probe(std::move(host), port, limit);
        co_return co_await std::move(probe);
    };
    t.device_probe_timeout = 300ms;
    t.address_changes = nullptr;  // a test fires changes itself
    return t;
}

inline std::shared_ptr<net::HttpClient> test_http() {
    return std::make_shared<net::HttpClient>(net::make_tls_context(ca_file()));
}

inline const std::string TEST_NODE_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct NodeFixture {
    explicit NodeFixture(standins::HttpStandIn::Options o = {}, bool sign_in = true,
                         bridge::NodeTimings timings = fast_node_timings())
        : cloud(std::move(o)) {
        cloud.add_account("op@kestrune.it", {"pw", std::nullopt, true});
        auth = std::make_shared<session::AuthState>(cloud.base_url(), test_http(), vault);
        if (sign_in) auth->login("op@kestrune.it", "pw");
        cfg = config::defaults();
        cfg["machine_node_id"] = TEST_NODE_ID;
        node =
            std::make_shared<bridge::MachineNode>(loop.executor(), auth, cfg, test_http(), timings);
    }
    ~NodeFixture() { stop(); }

    void start() {
        loop.start();
        boost::asio::co_spawn(loop.io(), node->run(),
                              [this](std::exception_ptr) { done.set_value(); });
        started = true;
    }
    // Stops the node; true when run() returned within the limit.
    bool stop(std::chrono::milliseconds limit = 5s) {
        if (!started || stopped) return true;
        stopped = true;
        node->stop();
        return done.get_future().wait_for(limit) == std::future_status::ready;
    }

    standins::CloudStandIn cloud;
    std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>();
    std::shared_ptr<session::AuthState> auth;
    config::Record cfg;
    net::BridgeLoop loop;
    std::shared_ptr<bridge::MachineNode> node;
    std::promise<void> done;
    bool started = false, stopped = false;
};

inline const std::string RUNTIME_NULLS =
    R"({"type": "runtimeInfo", "projectId": null, "projectName": null, "runtimeVersion": null})";

// The messages of a relay connection other than pings and the periodic device reports: the
// detectedDevices sent when the link opened is kept, those of later probe cycles are not.
inline std::vector<standins::RelayMessage> non_ping(const standins::RelayConnection& c) {
    std::vector<standins::RelayMessage> out;
    bool devices_seen = false;
    for (const auto& m : c.received) {
        if (m.data == bridge::PING) continue;
        if (m.data.starts_with(R"({"type": "detectedDevices")")) {
            if (devices_seen) continue;
            devices_seen = true;
        }
        out.push_back(m);
    }
    return out;
}

}  // namespace kc::test
