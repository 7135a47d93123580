#include "bridge/bridge_manager.h"

#include "base/logging.h"
#include "contracts/cloud.h"
#include "net/blocking_pool.h"
#include "support/node_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using kc::bridge::BridgeManager;
using kc::standins::Reply;
using Clock = std::chrono::steady_clock;

namespace {

struct ManagerFixture {
    explicit ManagerFixture(kc::bridge::ManagerTimings t = timings()) {
        cloud.add_account("op@kestrune.it", {"pw", std::nullopt, true});
        auth = std::make_shared<kc::session::AuthState>(cloud.base_url(), kc::test::test_http(),
                                                        vault);
        cfg = kc::config::defaults();
        cfg["machine_node_id"] = kc::test::TEST_NODE_ID;
        manager = std::make_unique<BridgeManager>(
            loop.executor(), auth, cfg, kc::test::test_http(), [this] { ++state_changes; },
            [this] { ++auth_lost; }, t);
    }
    ~ManagerFixture() { stop(); }

    static kc::bridge::ManagerTimings timings() {
        kc::bridge::ManagerTimings t;
        t.tick = 50ms;
        t.token_renew_interval = 1h;
        t.node = kc::test::fast_node_timings();
        return t;
    }

    void start() {
        loop.start();
        boost::asio::co_spawn(loop.io(), manager->run(),
                              [this](std::exception_ptr) { done.set_value(); });
        started = true;
    }
    bool stop() {
        if (!started || stopped) return true;
        stopped = true;
        manager->stop();
        return done.get_future().wait_for(5s) == std::future_status::ready;
    }
    template <class P>
    bool eventually(P pred, std::chrono::milliseconds limit = 5s) {
        const auto end = Clock::now() + limit;
        while (!pred()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    kc::standins::CloudStandIn cloud;
    std::shared_ptr<kc::test::FakeVault> vault = std::make_shared<kc::test::FakeVault>();
    std::shared_ptr<kc::session::AuthState> auth;
    kc::config::Record cfg;
    kc::net::BridgeLoop loop;
    std::unique_ptr<BridgeManager> manager;
    std::atomic<int> state_changes{0}, auth_lost{0};
    std::promise<void> done;
    bool started = false, stopped = false;
};

}  // namespace

TEST(BridgeManager, NodeWithinOneTickOfSignInAndStoppedAtOnceAtLogout) {
    kc::test::TempDir dir;
    kc::logging::_setup_logging(dir / "connect.log", false);
    ManagerFixture f;
    f.start();
    ASSERT_TRUE(
        f.eventually([&] { return f.state_changes >= 3; }));  // ticks go on without a session
    EXPECT_EQ(f.manager->node(), nullptr);
    auto s = f.manager->summary();
    EXPECT_EQ(s.online, 0);
    EXPECT_FALSE(s.runtime);
    EXPECT_FALSE(s.runtime_version.has_value());

    const auto t0 = Clock::now();
    f.auth->login("op@kestrune.it", "pw");
    ASSERT_TRUE(f.eventually([&] { return f.manager->node() != nullptr; }));
    EXPECT_LT(Clock::now() - t0, 1s);
    ASSERT_TRUE(f.cloud.wait_relay_count(1, 5s));
    ASSERT_TRUE(f.eventually([&] { return f.manager->summary().online == 1; }));
    kc::logging::flush();
    EXPECT_NE(
        kc::test::read_file(dir / "connect.log").find("connect.bridge INFO Nodo macchina avviato"),
        std::string::npos);

    // Logout: the session is cleared, then stop_bridges is scheduled onto the loop.
    f.auth->logout();
    const int changes = f.state_changes;
    f.loop.schedule([&] { f.manager->stop_bridges(); });
    EXPECT_TRUE(f.cloud.wait_relay_closed(0, 2s));
    ASSERT_TRUE(f.eventually([&] { return f.state_changes > changes; }));
    EXPECT_EQ(f.manager->node(), nullptr);
    EXPECT_EQ(f.manager->summary().online, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.cloud.relay_count(), 1u);  // no new node without a session
    kc::logging::_setup_logging(dir / "unused.log", false);
}

// A session that begins between two ticks does not wait for the next: the sign-in wakes the
// manager. The tick here is an hour, so only the wake can start the node.
TEST(BridgeManager, ASignInWakesTheManagerAtOnce) {
    auto t = ManagerFixture::timings();
    t.tick = 1h;
    ManagerFixture f(t);
    f.start();
    ASSERT_TRUE(f.eventually([&] { return f.state_changes >= 1; }));  // the first tick is done
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.manager->node(), nullptr);
    f.auth->login("op@kestrune.it", "pw");
    const auto t0 = Clock::now();
    f.manager->wake();
    ASSERT_TRUE(f.eventually([&] { return f.manager->node() != nullptr; }, 2s));
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_TRUE(f.cloud.wait_relay_count(1, 5s));

    // Woken without a session change: one more tick's report, and still one node.
    const int changes = f.state_changes;
    f.manager->wake();
    ASSERT_TRUE(f.eventually([&] { return f.state_changes > changes; }, 2s));
    EXPECT_EQ(f.cloud.relay_count(), 1u);
}

TEST(BridgeManager, StopBridgesWithoutANodeOnlyReports) {
    ManagerFixture f;
    f.start();
    ASSERT_TRUE(f.eventually([&] { return f.state_changes >= 1; }));
    std::promise<int> after;
    f.loop.schedule([&] {
        const int before = f.state_changes;
        f.manager->stop_bridges();
        after.set_value(f.state_changes - before);
    });
    EXPECT_EQ(after.get_future().get(), 1);
    EXPECT_EQ(f.auth_lost, 0);
}

TEST(BridgeManager, RefusedRenewalStopsTheNodeAndReportsTheLostSignIn) {
    auto t = ManagerFixture::timings();
    t.token_renew_interval = 300ms;
    ManagerFixture f(t);
    f.auth->login("op@kestrune.it", "pw");
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_count(1, 5s));
    const auto first = f.manager->node();
    f.cloud.reply(std::string(kc::contracts::cloud::REFRESH_PATH), Reply::json(401, "{}"));
    ASSERT_TRUE(f.eventually([&] { return f.auth_lost >= 1; }));
    EXPECT_TRUE(f.cloud.wait_relay_closed(0, 2s));
    // The tokens stay, so the next tick starts a new node with the old access token.
    ASSERT_TRUE(f.eventually([&] { return f.manager->node() && f.manager->node() != first; }));
    ASSERT_TRUE(f.cloud.wait_relay_count(2, 5s));
    EXPECT_TRUE(f.auth->logged_in());
}

TEST(BridgeManager, SuccessfulRenewalKeepsTheLinkAndNothingIsSentWhileSignedOut) {
    auto t = ManagerFixture::timings();
    t.token_renew_interval = 200ms;
    ManagerFixture f(t);
    f.auth->login("op@kestrune.it", "pw");
    const std::string before = *f.auth->access_token();
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_count(1, 5s));
    ASSERT_TRUE(f.eventually([&] { return *f.auth->access_token() != before; }));
    EXPECT_TRUE(f.cloud.relay(0).open);  // the open link is not touched
    EXPECT_EQ(f.auth_lost, 0);

    // Renewal while signed out sends nothing.
    f.auth->logout();
    const auto refreshes = f.cloud.requests_to("/api/auth/refresh-device").size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(f.cloud.requests_to("/api/auth/refresh-device").size(), refreshes);
}

TEST(BridgeManager, StopWhileANodeRunsWindsDown) {
    ManagerFixture f;
    f.auth->login("op@kestrune.it", "pw");
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_count(1, 5s));
    const int before = f.state_changes;
    std::thread([&] { f.manager->stop(); }).join();  // from another thread
    ASSERT_EQ(f.done.get_future().wait_for(2s), std::future_status::ready);
    f.stopped = true;
    EXPECT_TRUE(f.cloud.wait_relay_closed(0, 2s));
    EXPECT_GT(f.state_changes, before);
    EXPECT_EQ(f.manager->node(), nullptr);
}

TEST(BridgeManager, SummaryFromOtherThreadsWhileNodesComeAndGo) {
    ManagerFixture f;
    f.start();
    std::atomic<bool> run{true};
    std::atomic<long> reads{0}, online_seen{0};
    auto reader = [&] {
        while (run) {
            const auto s = f.manager->summary();
            online_seen += s.online;
            ++reads;
        }
    };
    std::thread a(reader), b(reader);
    for (int i = 0; i < 6; ++i) {
        f.auth->login("op@kestrune.it", "pw");
        ASSERT_TRUE(f.eventually([&] { return f.manager->node() != nullptr; }));
        std::this_thread::sleep_for(60ms);
        f.auth->logout();
        f.loop.schedule([&] { f.manager->stop_bridges(); });
        ASSERT_TRUE(f.eventually([&] { return f.manager->node() == nullptr; }));
    }
    run = false;
    a.join();
    b.join();
    EXPECT_GT(reads, 1000);
    EXPECT_GT(online_seen, 0);  // the readers did see open links
}

// Last in this file: it shuts the process's blocking pool down, which no later test could use.
TEST(BridgeManager, ARenewalFailingOtherwiseThanByAuthErrorIsIgnored) {
    auto t = ManagerFixture::timings();
    t.token_renew_interval = 200ms;
    ManagerFixture f(t);
    f.auth->login("op@kestrune.it", "pw");
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_count(1, 5s));
    const auto node = f.manager->node();
    // The pool now refuses the renewal's work: a failure that is not an AuthError.
    kc::net::BlockingPool::shared().shutdown();
    std::this_thread::sleep_for(700ms);  // three renewal intervals
    EXPECT_EQ(f.auth_lost, 0);
    EXPECT_EQ(f.manager->node(), node);
    EXPECT_TRUE(f.cloud.relay(0).open);
    EXPECT_EQ(f.cloud.relay_count(), 1u);
    EXPECT_TRUE(f.auth->logged_in());
}
