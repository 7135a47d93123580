// The node's relay side against the stand-in relay on 127.0.0.1, with short timings.
#include "support/node_fixture.h"
#include "support/silent_dns.h"
#include "support/temp_dir.h"

#include "base/config.h"
#include "base/logging.h"
#include "bridge/protocol.h"
#include "contracts/cloud.h"
#include "net/percent.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using kc::standins::Reply;
using kc::test::NodeFixture;
using kc::test::RUNTIME_NULLS;
using Clock = std::chrono::steady_clock;

namespace {

const std::string NO_DEVICES = R"({"type": "detectedDevices", "devices": []})";

std::vector<std::string> answers(const kc::standins::RelayConnection& c) {
    std::vector<std::string> out;
    for (const auto& m : kc::test::non_ping(c)) out.push_back(m.data);
    return out;
}

bool wait_answers(NodeFixture& f, std::size_t conn, std::size_t n,
                  std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (f.cloud.relay_count() > conn && answers(f.cloud.relay(conn)).size() >= n) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

TEST(MachineNode, AddressHeaderAndFirstMessagesOverWsAndWss) {
    for (bool tls : {false, true}) {
        kc::standins::HttpStandIn::Options o;
        if (tls) o.tls = kc::test::server_tls();
        NodeFixture f(o);
        f.start();
        ASSERT_TRUE(f.cloud.wait_relay_count(1, 5s)) << "tls " << tls;
        const auto c = f.cloud.relay(0);
        const std::string expected_target =
            "/api/relay/agent?node_id=" + kc::test::TEST_NODE_ID +
            "&name=" + kc::net::percent_encode(kc::config::machine_node_name()) +
            "&agent_version=1.0.5";
        EXPECT_EQ(c.request.target, expected_target);
        EXPECT_EQ(c.request.header("Authorization"), "Bearer " + *f.auth->access_token());
        // The first ping comes after the two opening messages; the device loop's own reports
        // (one per probe cycle) may come in between.
        // Judged on one copy of what arrived: a message landing between two copies must not
        // pass for the ping.
        const auto first_ping = [](const auto& r) {
            for (std::size_t i = 0; i < r.size(); ++i)
                if (r[i].data == kc::bridge::PING) return i;
            return r.size();
        };
        const auto end = Clock::now() + 5s;
        auto got = f.cloud.relay(0).received;
        while (first_ping(got) == got.size() && Clock::now() < end) {
            std::this_thread::sleep_for(5ms);
            got = f.cloud.relay(0).received;
        }
        const std::size_t ping_at = first_ping(got);
        ASSERT_LT(ping_at, got.size());
        EXPECT_EQ(got[0].data, RUNTIME_NULLS);
        EXPECT_EQ(got[1].data, NO_DEVICES);
        for (std::size_t i = 2; i < ping_at; ++i) EXPECT_EQ(got[i].data, NO_DEVICES);
        for (const auto& m : got) EXPECT_TRUE(m.text);
        EXPECT_TRUE(f.node->cloud_connected);
        EXPECT_TRUE(f.stop());
        EXPECT_TRUE(f.cloud.wait_relay_closed(0, 2s));
        EXPECT_FALSE(f.node->cloud_connected);
    }
}

TEST(MachineNode, BackOffDoublesToItsCapAndResetsAfterAnOpenLink) {
    auto timings = kc::test::fast_node_timings();
    timings.reconnect_first = 100ms;
    timings.reconnect_max = 800ms;
    NodeFixture f({}, /*sign_in=*/true, timings);
    f.cloud.relay_refuse(503);
    f.start();
    // 100, 200, 400, 800, 800 ms between refused attempts. Each gap also holds the refused
    // handshake, which a loaded machine can stretch, so each is bounded rather than compared
    // with its neighbour: at least the back-off, and well short of the next step.
    const std::array<double, 5> backoff{100, 200, 400, 800, 800};
    const auto deadline = Clock::now() + 15s;
    while (f.cloud.relay_attempts().size() < 6 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    auto at = f.cloud.relay_attempts();
    ASSERT_GE(at.size(), 6u);
    for (std::size_t i = 0; i < backoff.size(); ++i) {
        const double gap = ms_between(at[i], at[i + 1]);
        EXPECT_GE(gap, backoff[i] * 0.9) << i;
        EXPECT_LE(gap, backoff[i] * 1.5 + 100) << i;  // 1 300 ms for the last: capped
    }
    EXPECT_EQ(f.cloud.relay_count(), 0u);
    EXPECT_TRUE(f.cloud.requests_to("/api/auth/refresh-device")
                    .empty());  // a refused handshake is no reason to refresh

    // The relay accepts again: once a link has been open, the next attempt comes after the
    // first back-off, not the grown one.
    f.cloud.relay_refuse(std::nullopt);
    ASSERT_TRUE(f.cloud.wait_relay_count(1, 5s));
    ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
    f.cloud.relay_close(0, 1011);
    ASSERT_TRUE(f.cloud.wait_relay_count(2, 5s));
    const double reopen = ms_between(f.cloud.relay(0).closed_at, f.cloud.relay(1).opened_at);
    EXPECT_LT(reopen, 600.0);  // about 100 ms, never the 800 ms cap
    EXPECT_TRUE(f.cloud.requests_to("/api/auth/refresh-device").empty());  // 1011: no refresh
    // Every new link starts with runtimeInfo and detectedDevices.
    ASSERT_TRUE(f.cloud.wait_relay_messages(1, 2, 5s));
    EXPECT_EQ(f.cloud.relay(1).received[0].data, RUNTIME_NULLS);
    EXPECT_EQ(f.cloud.relay(1).received[1].data, NO_DEVICES);
}

TEST(MachineNode, NoAttemptWithoutATokenThenOneAsSoonAsItExists) {
    NodeFixture f({}, /*sign_in=*/false);
    f.start();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(f.cloud.relay_attempts().empty());
    f.auth->login("op@kestrune.it", "pw");
    const auto t0 = Clock::now();
    ASSERT_TRUE(f.cloud.wait_relay_count(1, 5s));
    EXPECT_LT(ms_between(t0, f.cloud.relay(0).opened_at), 1000.0);  // within a token check (50 ms)
}

TEST(MachineNode, TokenRefusedByCloseCodeRefreshesOnceAndRetriesWithTheNewToken) {
    for (int code : {4401, 4403}) {
        NodeFixture f;
        f.start();
        ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
        const std::string first_token = *f.auth->access_token();
        f.cloud.relay_close(0, code);
        ASSERT_TRUE(f.cloud.wait_relay_count(2, 5s)) << code;
        EXPECT_EQ(f.cloud.requests_to("/api/auth/refresh-device").size(), 1u) << code;
        const std::string new_token = *f.auth->access_token();
        EXPECT_NE(new_token, first_token);
        EXPECT_EQ(f.cloud.relay(1).request.header("Authorization"), "Bearer " + new_token);
    }

    // A refresh that fails does not stop the node: it keeps trying with the token it has.
    NodeFixture f;
    f.cloud.reply(std::string(kc::contracts::cloud::REFRESH_PATH), Reply::json(401, "{}"));
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
    f.cloud.relay_close(0, 4401);
    ASSERT_TRUE(f.cloud.wait_relay_count(2, 5s));
    EXPECT_EQ(f.cloud.requests_to("/api/auth/refresh-device").size(), 1u);
    EXPECT_TRUE(f.auth->logged_in());
}

TEST(MachineNode, DeviceNamesThatNeverResolveHoldUpNoRefreshAndNoStop) {
    // The account's device targets are host names and the name server has gone quiet: every
    // probe cycle asks again while the earlier lookups still hang.
    kc::test::SilentNameServer dns;
    NodeFixture f;
    std::string targets = "[";
    for (int i = 0; i < 40; ++i)
        targets += std::string(i ? ", " : "") + R"({"host": "plc-)" + std::to_string(i) +
                   R"(.plant.test", "port": 502})";
    f.cloud.set_device_targets(targets + "]");
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
    std::this_thread::sleep_for(1500ms);  // five probe cycles
    // A refused token is renewed at once: the refresh waits behind no lookup.
    const auto t0 = std::chrono::steady_clock::now();
    f.cloud.relay_close(0, 4401);
    ASSERT_TRUE(f.cloud.wait_relay_count(2, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(f.cloud.requests_to("/api/auth/refresh-device").size(), 1u);
    // And the node stops at once, the lookups still hanging.
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_TRUE(f.stop(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
}

TEST(MachineNode, ASilentRelayIsReplacedWithinTheKeepAliveBound) {
    NodeFixture f;  // idle time-out 600 ms
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
    f.cloud.relay_silent(0);
    const auto t0 = Clock::now();
    ASSERT_TRUE(f.cloud.wait_relay_count(2, 5s));
    EXPECT_LT(ms_between(t0, f.cloud.relay(1).opened_at), 2000.0);
    // A dropped connection (no close frame) is replaced too.
    ASSERT_TRUE(f.cloud.wait_relay_messages(1, 2, 5s));
    f.cloud.relay_drop(1);
    ASSERT_TRUE(f.cloud.wait_relay_count(3, 5s));
}

// After an address change (fired here through the injected source) every open link is checked
// at once: a healthy relay answers the ping and keeps its link; one gone silent is replaced within
// the check's short limit, long before its idle limit; a relay being reopened retries at once.
TEST(MachineNode, AnAddressChangeChecksTheLinksAtOnce) {
    auto t = kc::test::fast_node_timings();
    t.relay_idle_timeout = 30s;
    t.network_check_timeout = 400ms;
    t.reconnect_first = 3s;
    t.reconnect_max = 3s;
    auto fire = std::make_shared<std::function<void()>>();  // set and called on the loop only
    t.address_changes = [fire](boost::asio::any_io_executor, std::function<void()> on_change) {
        *fire = std::move(on_change);
        return std::make_unique<kc::net::AddressWatch>();
    };
    auto change = [&](NodeFixture& f) {
        f.loop.schedule([fire] {
            if (*fire) (*fire)();
        });
    };
    NodeFixture f({}, true, t);
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));

    change(f);
    std::this_thread::sleep_for(1200ms);  // three check limits
    EXPECT_EQ(f.cloud.relay_count(), 1u) << "a healthy link was dropped";

    f.cloud.relay_silent(0);
    // The stand-in falls silent once its read under way ends, at the node's next message (a
    // relay ping every 150 ms): until then it still answers pings.
    std::this_thread::sleep_for(500ms);
    const auto t0 = Clock::now();
    change(f);
    ASSERT_TRUE(f.cloud.wait_relay_count(2, 5s));
    EXPECT_LT(ms_between(t0, f.cloud.relay(1).opened_at), 2000.0);

    // Dropped, the link waits its 3 s back-off before it reopens: a change cuts it short.
    ASSERT_TRUE(f.cloud.wait_relay_messages(1, 2, 5s));
    f.cloud.relay_drop(1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.cloud.relay_count(), 2u);
    const auto t1 = Clock::now();
    change(f);
    ASSERT_TRUE(f.cloud.wait_relay_count(3, 5s));
    EXPECT_LT(ms_between(t1, f.cloud.relay(2).opened_at), 1000.0);
}

TEST(MachineNode, StopEndsEveryWaitAtOnce) {
    struct Case {
        const char* what;
        bool sign_in;
        bool refuse;
    };
    auto slow = kc::test::fast_node_timings();
    slow.reconnect_first = 60s;
    slow.reconnect_max = 60s;
    slow.token_wait = 60s;
    slow.ping_interval = 60s;
    for (const Case c : {Case{"token wait", false, false}, Case{"back-off wait", true, true},
                         Case{"open link and ping wait", true, false}}) {
        NodeFixture f({}, c.sign_in, slow);
        if (c.refuse) f.cloud.relay_refuse(500);
        f.start();
        if (c.refuse) {
            const auto end = Clock::now() + 5s;
            while (f.cloud.relay_attempts().empty() && Clock::now() < end)
                std::this_thread::sleep_for(5ms);
        } else if (c.sign_in) {
            ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
        }
        std::this_thread::sleep_for(50ms);
        const auto t0 = Clock::now();
        EXPECT_TRUE(f.stop(2s)) << c.what;
        EXPECT_LT(ms_between(t0, Clock::now()), 1000.0) << c.what;
    }
}

TEST(MachineNode, StopCancelsAnUpgradeThatIsNeverAnswered) {
    // A relay that takes the connection and never answers the upgrade: only cancellation, not
    // the one-minute handshake limit, can end the attempt.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto port = silent.local_endpoint().port();
    auto slow = kc::test::fast_node_timings();
    slow.handshake_timeout = 60s;
    auto auth = std::make_shared<kc::session::AuthState>(
        "http://127.0.0.1:" + std::to_string(port), kc::test::test_http(),
        std::make_shared<kc::test::FakeVault>());
    boost::json::object tokens{{"access_token", "a"}, {"refresh_token", "r"}};
    auth->_store_session(tokens, std::string("op@kestrune.it"));
    kc::config::Record cfg = kc::config::defaults();
    cfg["machine_node_id"] = kc::test::TEST_NODE_ID;
    kc::net::BridgeLoop loop;
    auto node = std::make_shared<kc::bridge::MachineNode>(loop.executor(), auth, cfg,
                                                          kc::test::test_http(), slow);
    std::promise<void> done;
    loop.start();
    boost::asio::co_spawn(loop.io(), node->run(), [&](std::exception_ptr) { done.set_value(); });
    std::this_thread::sleep_for(300ms);  // the upgrade request is on its way, unanswered
    EXPECT_FALSE(node->cloud_connected.load());
    const auto t0 = Clock::now();
    node->stop();
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_LT(ms_between(t0, Clock::now()), 1000.0);
}

TEST(MachineNode, DispatchIgnoresWhatItDoesNotHandleAndKeepsTheLink) {
    NodeFixture f;
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
    for (const char* junk :
         {"[1, 2]", "\"text\"", "42", "not json {", R"({"type": ["ack"]})", R"({"type": 7})",
          R"({"type": "Ack"})", R"({"no": "type"})",
          R"({"type": "write", "tag": "A", "value": 1.0})", R"({"type": "somethingElse"})"})
        f.cloud.relay_send(0, junk);
    f.cloud.relay_send(0, R"({"type": "viewerJoined", "_vid": "v-1"})");
    ASSERT_TRUE(wait_answers(f, 0, 3));
    const auto got = answers(f.cloud.relay(0));
    ASSERT_EQ(got.size(), 3u);  // nothing answered the junk; the write was dropped (no local link)
    EXPECT_EQ(got[2], R"({"type": "noProject", "_vid": "v-1"})");
    EXPECT_EQ(f.cloud.relay_count(), 1u);
}

TEST(MachineNode, SnapshotsWithoutARuntimeAreNoProjectAlone) {
    NodeFixture f;
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type": "viewerJoined", "_vid": "abc"})", R"({"type": "noProject", "_vid": "abc"})"},
        {R"({"type": "getProject", "_vid": 7})", R"({"type": "noProject", "_vid": 7})"},
        {R"({"type": "viewerJoined", "_vid": ""})", R"({"type": "noProject"})"},
        {R"({"type": "viewerJoined"})", R"({"type": "noProject"})"},
        {R"({"_vid": {"id": "è"}, "type": "viewerJoined"})",
         R"({"type": "noProject", "_vid": {"id": "\u00e8"}})"},
    };
    for (const auto& [in, _] : cases) f.cloud.relay_send(0, in);
    // A binary message is read like a text one.
    f.cloud.relay_send(0, R"({"type": "getProject", "_vid": "bin"})", false);
    ASSERT_TRUE(wait_answers(f, 0, 2 + std::size(cases) + 1));
    const auto got = answers(f.cloud.relay(0));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[2 + i], cases[i].second);
    EXPECT_EQ(got.back(), R"({"type": "noProject", "_vid": "bin"})");
}

TEST(MachineNode, AMessageBeyond16MiBEndsTheLinkWhichIsReopened) {
    NodeFixture f;
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
    std::string big = R"({"type": "write", "pad": ")";
    big += std::string(16u * 1024 * 1024 + 1 - big.size() - 2, 'x');
    big += "\"}";
    ASSERT_EQ(big.size(), 16u * 1024 * 1024 + 1);
    f.cloud.relay_send(0, big);
    ASSERT_TRUE(f.cloud.wait_relay_closed(0, 10s));
    ASSERT_TRUE(f.cloud.wait_relay_count(2, 10s));
    // Exactly 16 MiB is accepted.
    ASSERT_TRUE(f.cloud.wait_relay_messages(1, 2, 5s));
    std::string limit = R"({"type": "viewerJoined", "pad": ")";
    limit += std::string(16u * 1024 * 1024 - limit.size() - 2, 'x');
    limit += "\"}";
    f.cloud.relay_send(1, limit);
    ASSERT_TRUE(wait_answers(f, 1, 3, 10s));
    EXPECT_EQ(answers(f.cloud.relay(1))[2], R"({"type": "noProject"})");
    EXPECT_EQ(f.cloud.relay_count(), 2u);
}

TEST(MachineNode, PingsKeepTheirCadenceOnlyWhileTheLinkIsOpen) {
    NodeFixture f;  // ping every 150 ms
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
    std::this_thread::sleep_for(700ms);
    const auto c = f.cloud.relay(0);
    std::size_t pings = 0;
    for (const auto& m : c.received) pings += m.data == kc::bridge::PING;
    EXPECT_GE(pings, 3u);
    EXPECT_LE(pings, 6u);
    // While the relay refuses, no ping is sent and none are sent later.
    f.cloud.relay_refuse(503);
    f.cloud.relay_close(0, 1001);
    std::this_thread::sleep_for(500ms);
    f.cloud.relay_refuse(std::nullopt);
    ASSERT_TRUE(f.cloud.wait_relay_count(2, 5s));
    ASSERT_TRUE(f.cloud.wait_relay_messages(1, 2, 5s));
    const auto second = f.cloud.relay(1).received;
    EXPECT_EQ(second[0].data, RUNTIME_NULLS);
    std::size_t early_pings = 0;
    for (std::size_t i = 0; i < second.size() && i < 3; ++i)
        early_pings += second[i].data == kc::bridge::PING;
    EXPECT_LE(early_pings, 1u);
}

TEST(Secrets, NoPasswordCodeOrTokenReachesTheLogOrStderr) {
    kc::test::TempDir dir;
    testing::internal::CaptureStderr();
    kc::logging::_setup_logging(dir / "connect.log", true);
    std::vector<std::string> secrets = {"pw", "123456"};
    {
        NodeFixture f({}, /*sign_in=*/false);
        f.cloud.add_account("mfa@kestrune.it", {"pw", "123456", false});
        // Second factor first, then a plain sign-in.
        try {
            f.auth->login("mfa@kestrune.it", "pw");
        } catch (const kc::session::MfaRequired& e) {
            secrets.push_back(e.mfa_token);
            f.auth->login_mfa(e.mfa_token, "123456");
        }
        secrets.push_back(*f.auth->access_token());
        f.auth->wait_for_store();
        secrets.push_back(*f.vault->get());
        f.auth->login("op@kestrune.it", "pw");
        secrets.push_back(*f.auth->access_token());
        f.auth->wait_for_store();
        secrets.push_back(*f.vault->get());
        f.start();
        ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
        f.cloud.relay_close(0, 4401);  // refused: the node refreshes the token
        ASSERT_TRUE(f.cloud.wait_relay_count(2, 5s));
        secrets.push_back(*f.auth->access_token());
        f.auth->refresh();
        secrets.push_back(*f.auth->access_token());
        f.auth->logout();
        EXPECT_TRUE(f.stop());
    }
    kc::logging::flush();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string log = kc::test::read_file(dir / "connect.log");
    EXPECT_NE(log.find("Relay ha rifiutato il token (4401), rinnovo"), std::string::npos) << log;
    for (const auto& s : secrets) {
        ASSERT_FALSE(s.empty());
        // "pw" would match inside other words; look for it as a whole quoted or spaced value.
        const std::vector<std::string> forms =
            s == "pw" ? std::vector<std::string>{" pw ", "\"pw\"", ": pw"} : std::vector<std::string>{s};
        for (const auto& form : forms) {
            EXPECT_EQ(log.find(form), std::string::npos) << form;
            EXPECT_EQ(err.find(form), std::string::npos) << form;
        }
    }
    kc::logging::_setup_logging(dir / "unused.log", false);
}
