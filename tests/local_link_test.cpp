// The node's local side: a stand-in runtime on loopback, the stand-in relay, short timings.
#include "support/node_fixture.h"

#include "bridge/protocol.h"
#include "json/wire.h"
#include "standins/runtime_standin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using kc::standins::RuntimeStandIn;
using kc::test::NodeFixture;
using kc::test::non_ping;
using kc::test::RUNTIME_NULLS;
using Clock = std::chrono::steady_clock;
using bj_value = boost::json::value;

namespace {

const std::string LINEA1 =
    R"({"type": "runtimeInfo", "projectId": "p1", "projectName": "Linea 1", "runtimeVersion": "3.2.1"})";

// Waits until the relay connection holds a message equal to `text` (not a ping), after `from`.
bool wait_for_message(NodeFixture& f, std::size_t conn, const std::string& text,
                      std::size_t from = 0, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (f.cloud.relay_count() > conn) {
            const auto msgs = non_ping(f.cloud.relay(conn));
            for (std::size_t i = from; i < msgs.size(); ++i)
                if (msgs[i].data == text) return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::size_t count_of(NodeFixture& f, std::size_t conn, const std::string& text) {
    std::size_t n = 0;
    for (const auto& m : non_ping(f.cloud.relay(conn))) n += m.data == text;
    return n;
}

void scan(NodeFixture& f, std::vector<int> ports) {
    boost::json::array a;
    for (int p : ports) a.emplace_back(p);
    f.cfg["scan_ports"] = std::move(a);
}

// A node whose relay link is up, with a runtime that starts answering afterwards.
struct Linked {
    explicit Linked(kc::bridge::NodeTimings timings = kc::test::fast_node_timings())
        : f({}, true, timings) {
        port = kc::standins::free_port();
        scan(f, {port});
        f.start();
        EXPECT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
        runtime =
            std::make_unique<RuntimeStandIn>(kc::standins::HttpStandIn::Options{.port = port});
        EXPECT_TRUE(runtime->wait_live(1, 5s));
        EXPECT_TRUE(wait_for_message(f, 0, LINEA1));
    }
    NodeFixture f;
    unsigned short port = 0;
    std::unique_ptr<RuntimeStandIn> runtime;
};

}  // namespace

// Whoever follows the node's state (the status file) hears of a change only when there is
// one: the discovery passes and device cycles that find everything as it was tell nothing.
TEST(LocalLink, TheStateIsToldChangedOnlyWhenSomethingChanged) {
    std::atomic<int> told{0};
    auto timings = kc::test::fast_node_timings();
    timings.state_changed = [&told] { ++told; };
    Linked l(timings);
    std::this_thread::sleep_for(300ms);
    const int settled = told.load();
    EXPECT_GT(settled, 0);  // the links coming up were told
    std::this_thread::sleep_for(1s);  // about six passes and three device cycles
    EXPECT_EQ(told.load(), settled);
    l.runtime->set_running(true, "p2");
    l.runtime->set_project("p2", 200, R"({"id": "p2", "name": "Linea 2"})");
    EXPECT_TRUE(wait_for_message(
        l.f, 0,
        R"({"type": "runtimeInfo", "projectId": "p2", "projectName": "Linea 2", "runtimeVersion": "3.2.1"})"));
    EXPECT_GT(told.load(), settled);
    l.f.stop();
}

TEST(LocalLink, FollowsARuntimeAndPushesRuntimeInfoAtTheChangeAndAfterTheLinkOpened) {
    Linked l;
    const auto msgs = non_ping(l.f.cloud.relay(0));
    // runtimeInfo with nulls at the change, then with the project once the link opened.
    ASSERT_GE(msgs.size(), 4u);
    EXPECT_EQ(msgs[2].data, RUNTIME_NULLS);
    EXPECT_EQ(msgs[3].data, LINEA1);
    EXPECT_TRUE(l.f.node->local_connected());
    EXPECT_EQ(l.f.node->runtime_version(), "3.2.1");

    // A project change is pushed within a pass.
    l.runtime->set_running(true, "p2");
    l.runtime->set_project("p2", 200, R"({"id": "p2", "name": "Linea 2"})");
    EXPECT_TRUE(wait_for_message(
        l.f, 0,
        R"({"type": "runtimeInfo", "projectId": "p2", "projectName": "Linea 2", "runtimeVersion": "3.2.1"})"));
    // A pass without a change pushes nothing more.
    const auto pushed = non_ping(l.f.cloud.relay(0)).size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(non_ping(l.f.cloud.relay(0)).size(), pushed);

    // The runtime goes away: everything is cleared and nulls are pushed.
    l.runtime->send_frame(R"({"type": "tags", "values": {"A": 1}})");
    l.runtime.reset();
    EXPECT_TRUE(wait_for_message(l.f, 0, RUNTIME_NULLS, pushed));
    const auto end = Clock::now() + 5s;
    while (l.f.node->local_connected() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(l.f.node->local_connected());
    EXPECT_FALSE(l.f.node->runtime_version().has_value());
    l.f.cloud.relay_send(0, R"({"type": "viewerJoined", "_vid": "v"})");
    EXPECT_TRUE(wait_for_message(l.f, 0, R"({"type": "noProject", "_vid": "v"})"));
}

TEST(LocalLink, FramesGoUpByteExactAndKeepTheirKind) {
    Linked l;
    const std::string frames[] = {
        "{\"type\":\"tags\",\"values\":{\"A\": 1.0,  \"\xc3\xa8\":2}}",  // not rewritten
        "[1, 2]",
        "not json at all",
        R"({"type": "custom", "x": NaN})",
    };
    const auto before = l.f.cloud.relay(0).received.size();
    for (const auto& fr : frames) l.runtime->send_frame(fr, true);
    const std::string utf16("{\0\"\0t\0y\0p\0e\0\"\0:\0\"\0a\0\"\0}\0", 24);
    l.runtime->send_frame(utf16, false);
    ASSERT_TRUE(l.f.cloud.wait_relay_messages(0, before + 5, 5s));
    auto up = non_ping(l.f.cloud.relay(0));
    up.erase(up.begin(), up.end() - 5);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(up[i].data, frames[i]);
        EXPECT_TRUE(up[i].text);
    }
    EXPECT_EQ(up[4].data, utf16);
    EXPECT_FALSE(up[4].text);
    EXPECT_EQ(l.runtime->live_count(), 1u);  // junk frames leave the link up
}

TEST(LocalLink, TheCacheFeedsSnapshotsWithTheLastValues) {
    Linked l;
    l.runtime->send_frame(R"({"type": "tags", "values": {"A": 1, "T": 20.0}})");
    l.runtime->send_frame(R"({"type": "tags", "values": {"B": 2, "T": 21.5}})");
    l.runtime->send_frame(R"({"type": "tags", "values": [1]})");  // not a map: nothing changes
    // The last "type" counts: an alarms frame, though it starts as tags.
    l.runtime->send_frame(
        R"({"type": "tags", "values": {"X": 9}, "type": "alarms", "active": [{"id": 1}]})");
    l.runtime->send_frame(R"({"type": "drivers", "status": [{"name": "S7", "ok": true}]})");
    l.runtime->send_frame(R"({"type": "drivers"})");  // empty status: empty list
    l.runtime->send_frame(R"({"type": "drivers", "status": [{"name": "Modbus", "ok": false}]})");
    ASSERT_TRUE(wait_for_message(
        l.f, 0, R"({"type": "drivers", "status": [{"name": "Modbus", "ok": false}]})"));
    l.f.cloud.relay_send(0, R"({"type": "viewerJoined", "_vid": "v-9"})");
    const std::string expected[] = {
        R"({"type": "project", "project": {"id": "p1", "name": "Linea 1"}, "_vid": "v-9"})",
        R"({"type": "tags", "values": {"A": 1, "T": 21.5, "B": 2}, "_vid": "v-9"})",
        R"({"type": "alarms", "active": [{"id": 1}], "_vid": "v-9"})",
        R"({"type": "drivers", "status": [{"name": "Modbus", "ok": false}], "_vid": "v-9"})",
    };
    ASSERT_TRUE(wait_for_message(l.f, 0, expected[3]));
    const auto msgs = non_ping(l.f.cloud.relay(0));
    auto it =
        std::find_if(msgs.begin(), msgs.end(), [&](auto& m) { return m.data == expected[0]; });
    ASSERT_NE(it, msgs.end());
    for (const auto& e : expected) {
        ASSERT_NE(it, msgs.end());
        EXPECT_EQ(it->data, e);
        ++it;
    }
    // An alarms frame without "active" empties the list; a runtime whose project is gone
    // still gets the cache.
    l.runtime->send_frame(R"({"type": "alarms"})");
    l.runtime->set_project("p1", 404, "{}");
    ASSERT_TRUE(wait_for_message(l.f, 0, R"({"type": "alarms"})"));
    l.f.cloud.relay_send(0, R"({"type": "getProject"})");
    ASSERT_TRUE(wait_for_message(
        l.f, 0, R"({"type": "drivers", "status": [{"name": "Modbus", "ok": false}]})",
        msgs.size()));
    EXPECT_EQ(count_of(l.f, 0, R"({"type": "alarms", "active": []})"), 1u);
}

// Big frames are read apart from the pump: a viewer who joins right after them still gets
// what folding every frame in order gives.
TEST(LocalLink, ASnapshotRightAfterBigFramesHoldsEveryOneOfThem) {
    Linked l;
    kc::bridge::TagCache expected;
    kc::json::TagsScan scan;
    std::string last;
    for (int i = 0; i < 40; ++i) {
        std::string f = R"({"type": "tags", "values": {"T": )" + std::to_string(i);
        for (int k = 0; f.size() < 64 * 1024; ++k)
            f += ", \"Fill." + std::to_string(i % 5) + "." + std::to_string(k) +
                 "\": " + std::to_string(i);
        f += "}}";
        kc::json::scan_tags(f, scan);
        for (const auto& [key, raw] : scan.members) expected.set(key, raw);
        l.runtime->send_frame(f);
        last = std::move(f);
    }
    ASSERT_TRUE(wait_for_message(l.f, 0, last, 0, 20s));
    l.f.cloud.relay_send(0, R"({"type": "viewerJoined", "_vid": "v-big"})");
    const bj_value vid = "v-big";
    EXPECT_TRUE(wait_for_message(l.f, 0, kc::bridge::snapshot_tags(expected, &vid), 0, 20s));
}

TEST(LocalLink, ViewerCommandsReachTheRuntimeByTheWritingRulesAfterAnySnapshot) {
    Linked l;
    l.f.cloud.relay_send(
        0, "{\"type\":\"write\",\"tag\":\"A\",\"value\":1.0,\"note\":\"\xc3\xa8\",\"_vid\":\"v\"}");
    l.f.cloud.relay_send(0, R"({"type": "ackAll", "user": 7})", false);  // binary goes down as text
    l.f.cloud.relay_send(0, R"({"type": "Ack"})");                       // not in the forward set
    ASSERT_TRUE(l.runtime->wait_received(2, 5s));
    auto got = l.runtime->received();
    EXPECT_EQ(got[0].data,
              R"({"type": "write", "tag": "A", "value": 1.0, "note": "\u00e8", "_vid": "v"})");
    EXPECT_TRUE(got[0].text);
    EXPECT_EQ(got[1].data, R"({"type": "ackAll", "user": 7})");
    EXPECT_TRUE(got[1].text);

    // A write that arrives during a snapshot's project fetch goes down after the snapshot.
    l.runtime->set_project("p1", 200, R"({"id": "p1", "name": "Linea 1"})", 300ms);
    const auto asked = Clock::now();
    l.f.cloud.relay_send(0, R"({"type": "viewerJoined", "_vid": "slow"})");
    l.f.cloud.relay_send(0, R"({"type": "write", "tag": "B", "value": 2})");
    ASSERT_TRUE(l.runtime->wait_received(3, 5s));
    ASSERT_TRUE(wait_for_message(l.f, 0, R"({"type": "drivers", "status": [], "_vid": "slow"})"));
    got = l.runtime->received();
    EXPECT_EQ(got[2].data, R"({"type": "write", "tag": "B", "value": 2})");
    // The write was held until the snapshot, whose project fetch takes 300 ms, was sent.
    EXPECT_GE(got[2].at - asked, 290ms);
}

TEST(LocalLink, ARuntimeThatStopsReadingNeverHoldsTheRelaySideAndIsReopenedPastTheBound) {
    // The liveness watch alone would take 30 s to give the runtime up: what ends its link here
    // is the bound on what may wait for it.
    auto timings = kc::test::fast_node_timings();
    timings.relay_idle_timeout = 30s;
    timings.outbox_max_bytes = 1024 * 1024;  // the agent's own bound is 8 MiB
    Linked l(timings);
    l.runtime->hold_reads(true);  // its command handler is stuck on a slow PLC
    // More writes than the socket buffers between the two hold (a link that carried little has
    // small ones), then more than the bound.
    const std::string pad(256 * 1024, 'x');
    for (int i = 0; i < 96; ++i)
        l.f.cloud.relay_send(0, R"({"type": "write", "tag": "A", "value": ")" + pad + "\"}");
    // The relay side answers meanwhile: a viewer who joins gets the snapshot.
    const auto asked = Clock::now();
    const auto up_before = non_ping(l.f.cloud.relay(0)).size();
    l.f.cloud.relay_send(0, R"({"type": "viewerJoined", "_vid": "v-late"})");
    ASSERT_TRUE(
        wait_for_message(l.f, 0, R"({"type": "drivers", "status": [], "_vid": "v-late"})", 0, 20s));
    // A relay side held by the runtime would answer only after the 30 s liveness watch; the
    // margin below that is for sanitizer builds, where reading the 24 MiB ahead of the join
    // alone takes seconds.
    EXPECT_LT(Clock::now() - asked, 15s);
    // Past the bound the stuck link is closed and discovery opens a new one, which carries
    // commands again.
    ASSERT_TRUE(l.runtime->wait_live(2, 15s));
    // The runtime sees the link open before the agent does; the runtime info the agent sends
    // up once it holds the link says a command has somewhere to go.
    ASSERT_TRUE(wait_for_message(l.f, 0, LINEA1, up_before, 10s));
    EXPECT_EQ(l.f.cloud.relay_count(), 1u);  // the relay link was never given up
    const std::size_t before = l.runtime->received().size();
    const std::string b = R"({"type": "write", "tag": "B", "value": 3})";
    l.f.cloud.relay_send(0, b);
    // Writes of the flood the agent had not yet read from the relay may reach the new link
    // first (a sanitizer build reads them slowly).
    bool arrived = false;
    for (const auto until = Clock::now() + 10s; !arrived && Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        const auto got = l.runtime->received();
        arrived = std::any_of(got.begin() + static_cast<std::ptrdiff_t>(before), got.end(),
                              [&](const auto& m) { return m.data == b; });
    }
    EXPECT_TRUE(arrived);
}

TEST(LocalLink, FramesWhileTheRelayIsDownAreDropped) {
    Linked l;
    l.f.cloud.relay_refuse(503);
    l.f.cloud.relay_close(0, 1001);
    ASSERT_TRUE(l.f.cloud.wait_relay_closed(0, 5s));
    for (int i = 0; i < 5; ++i)
        l.runtime->send_frame(R"({"type": "tags", "values": {"lost": )" + std::to_string(i) + "}}");
    std::this_thread::sleep_for(300ms);
    l.f.cloud.relay_refuse(std::nullopt);
    ASSERT_TRUE(l.f.cloud.wait_relay_count(2, 5s));
    // The node's first messages on the new link show that it uses the link now.
    ASSERT_TRUE(l.f.cloud.wait_relay_messages(1, 2, 5s));
    l.runtime->send_frame(R"({"type": "tags", "values": {"kept": 1}})");
    ASSERT_TRUE(wait_for_message(l.f, 1, R"({"type": "tags", "values": {"kept": 1}})"));
    for (const auto& m : l.f.cloud.relay(1).received)
        EXPECT_EQ(m.data.find("lost"), std::string::npos) << m.data;
    // The cache did take them in.
    l.f.cloud.relay_send(1, R"({"type": "getProject"})");
    EXPECT_TRUE(wait_for_message(l.f, 1, R"({"type": "tags", "values": {"lost": 4, "kept": 1}})"));
}

TEST(LocalLink, ARelayThatStopsReadingSlowsTheLocalLinkButNeverEndsIt) {
    // Idle time-out 1.5 s on both links: wide enough for a loaded machine to answer pings, and
    // the hold below lasts well over two of them.
    auto timings = kc::test::fast_node_timings();
    timings.relay_idle_timeout = 1500ms;
    Linked l(timings);
    const auto before = l.f.cloud.relay(0).received.size();
    l.f.cloud.relay_hold_reads(0, true);
    // The relay keeps talking all along (a congested uplink, not a dead one).
    std::atomic<bool> talking{true};
    std::thread keepalive([&] {
        while (talking) {
            l.f.cloud.relay_send(0, R"({"type": "x-keepalive"})");
            std::this_thread::sleep_for(200ms);
        }
    });
    // Far more than the sockets between the node and the relay buffer: the pump ends up
    // waiting on its relay send and stops reading the local link.
    constexpr int FRAMES = 64;
    const std::string pad(512 * 1024, 'x');
    auto frame = [&](int i) {
        return R"({"type": "tags", "values": {"seq": )" + std::to_string(i) + R"(, "pad": ")" +
               pad + "\"}}";
    };
    for (int i = 0; i < FRAMES; ++i) l.runtime->send_frame(frame(i));
    std::this_thread::sleep_for(4s);
    // Nothing got through meanwhile but the message the relay was reading when it stopped.
    EXPECT_LE(l.f.cloud.relay(0).received.size(), before + 1);
    EXPECT_EQ(l.runtime->live_count(), 1u);
    EXPECT_EQ(l.runtime->live_open(), 1);
    EXPECT_EQ(l.f.cloud.relay_count(), 1u);
    EXPECT_TRUE(l.f.node->local_connected());

    // Once the relay reads again, every frame arrives once, in order and unchanged (the limit
    // is for sanitizer builds, where 32 MiB take a while).
    l.f.cloud.relay_hold_reads(0, false);
    const auto end = Clock::now() + 90s;
    std::vector<std::string> up;
    while (Clock::now() < end) {
        up.clear();
        for (const auto& m : non_ping(l.f.cloud.relay(0)))
            if (m.data.find(R"("seq": )") != std::string::npos) up.push_back(m.data);
        if (up.size() >= FRAMES) break;
        std::this_thread::sleep_for(100ms);
    }
    talking = false;
    keepalive.join();
    ASSERT_EQ(up.size(), static_cast<std::size_t>(FRAMES));
    for (int i = 0; i < FRAMES; ++i) EXPECT_TRUE(up[static_cast<std::size_t>(i)] == frame(i)) << i;
    EXPECT_EQ(l.runtime->live_count(), 1u);
    EXPECT_EQ(l.f.cloud.relay_count(), 1u);
}

TEST(LocalLink, AFrameBeyond16MiBEndsTheLocalLinkWhichReopens) {
    Linked l;
    std::string big = R"({"type": "tags", "values": {"pad": ")";
    big += std::string(16u * 1024 * 1024 + 1 - big.size() - 3, 'x');
    big += "\"}}";
    ASSERT_EQ(big.size(), 16u * 1024 * 1024 + 1);
    l.runtime->send_frame(big);
    ASSERT_TRUE(l.runtime->wait_live(2, 10s));
    // Frames flow again on the new local link. Under a sanitizer the relay link may also have
    // been replaced meanwhile, so the frame is looked for on the newest one, and sent again
    // until a link that is fully up carries it.
    const std::string after = R"({"type": "tags", "values": {"after": 1}})";
    bool seen = false;
    for (int i = 0; i < 40 && !seen; ++i) {
        l.runtime->send_frame(after);
        const std::size_t newest = l.f.cloud.relay_count() - 1;
        seen = wait_for_message(l.f, newest, after, 0, 500ms);
    }
    EXPECT_TRUE(seen);
}

// Two running runtimes that count their open links together; the lower port ranks first.
struct TwoRuntimes {
    std::shared_ptr<kc::standins::OpenLinks> open = std::make_shared<kc::standins::OpenLinks>();
    RuntimeStandIn a, b;
    RuntimeStandIn& low = a.port() < b.port() ? a : b;
    RuntimeStandIn& high = a.port() < b.port() ? b : a;
    TwoRuntimes() {
        low.share_open_count(open);
        high.share_open_count(open);
    }
    void start(NodeFixture& f) {
        scan(f, {low.port(), high.port()});
        f.start();
    }
};

TEST(LocalLink, ChangingTargetsNeverLeavesTwoLocalLinksOpen) {
    TwoRuntimes r;
    auto [open, low, high] = std::tie(r.open, r.low, r.high);
    NodeFixture f;
    r.start(f);
    ASSERT_TRUE(low.wait_live(1, 5s));  // both running: the lower port wins
    // Flip which one reports a running project, faster than links settle.
    for (int i = 0; i < 24; ++i) {
        low.set_running(i % 2 == 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(60 + (i % 3) * 50));
        EXPECT_LE(open->now.load(), 1);
    }
    low.set_running(true);
    std::this_thread::sleep_for(600ms);
    EXPECT_LE(open->max.load(), 1);
    EXPECT_GE(low.live_count() + high.live_count(), 3u);  // the target did move back and forth
    EXPECT_TRUE(low.wait_live_open(1, 5s));
    EXPECT_EQ(high.live_open(), 0);
    // The cache follows the new target only: nothing of the other runtime's project stays.
    high.send_frame(R"({"type": "tags", "values": {"H": 1}})");
    low.send_frame(R"({"type": "tags", "values": {"L": 1}})");
    ASSERT_TRUE(wait_for_message(f, 0, R"({"type": "tags", "values": {"L": 1}})"));
    // The snapshot's tags come after the request, not the live frame matched above.
    const auto before = non_ping(f.cloud.relay(0)).size();
    f.cloud.relay_send(0, R"({"type": "getProject"})");
    EXPECT_TRUE(wait_for_message(f, 0, R"({"type": "tags", "values": {"L": 1}})", before));
    EXPECT_EQ(count_of(f, 0, R"({"type": "tags", "values": {"H": 1}})"), 0u);
}

TEST(LocalLink, ARuntimeGivenUpLetsGoOfItsLinkBeforeTheNextOneOpens) {
    TwoRuntimes r;
    auto [open, low, high] = std::tie(r.open, r.low, r.high);
    auto timings = kc::test::fast_node_timings();
    timings.local_close_wait = 5s;
    timings.relay_idle_timeout = 30s;  // no liveness end meanwhile
    NodeFixture f({}, true, timings);
    r.start(f);
    ASSERT_TRUE(low.wait_live(1, 5s));
    // The runtime sees the link open before the agent does: a write sent before the agent
    // holds the link goes nowhere.
    ASSERT_TRUE(wait_for_message(f, 0, LINEA1));
    // The first runtime is slow to read (its close frame waits behind a busy handler) when it
    // stops running: the other one is the target now, but its link waits for the answer.
    low.hold_reads(true);  // from after the read under way, which this write ends
    f.cloud.relay_send(0, R"({"type": "write", "tag": "A", "value": 1})");
    ASSERT_TRUE(low.wait_received(1, 5s));
    low.set_running(false);
    std::this_thread::sleep_for(800ms);  // several discovery passes
    EXPECT_EQ(high.live_count(), 0u);
    low.hold_reads(false);
    ASSERT_TRUE(high.wait_live_open(1, 5s));
    EXPECT_EQ(open->max.load(), 1);
    EXPECT_EQ(low.live_open(), 0);
}

TEST(LocalLink, ChangingRuntimeClearsTheProjectAndTheCache) {
    RuntimeStandIn a, b;
    RuntimeStandIn& first = a.port() < b.port() ? a : b;  // ranks first while both run
    RuntimeStandIn& second = a.port() < b.port() ? b : a;
    second.set_running(true, "p9");
    second.set_project("p9", 200, R"({"id": "p9", "name": "Linea 9"})");
    first.set_running(true);
    NodeFixture f;
    scan(f, {first.port(), second.port()});
    f.start();
    ASSERT_TRUE(first.wait_live(1, 5s));
    // Frames while the relay is down are dropped: the relay link may open after the runtime's.
    ASSERT_TRUE(f.cloud.wait_relay_messages(0, 1, 5s));
    first.send_frame(R"({"type": "tags", "values": {"old": 1}})");
    ASSERT_TRUE(wait_for_message(f, 0, R"({"type": "tags", "values": {"old": 1}})"));
    first.set_running(false);  // the second runtime now ranks first
    ASSERT_TRUE(second.wait_live(1, 5s));
    ASSERT_TRUE(wait_for_message(
        f, 0,
        R"({"type": "runtimeInfo", "projectId": "p9", "projectName": "Linea 9", "runtimeVersion": "3.2.1"})"));
    const auto before = non_ping(f.cloud.relay(0)).size();
    f.cloud.relay_send(0, R"({"type": "viewerJoined"})");
    EXPECT_TRUE(wait_for_message(f, 0, R"({"type": "tags", "values": {}})", before));
}

TEST(LocalLink, AProjectIdIsOnePathSegmentOfItsAddress) {
    Linked l;
    l.runtime->set_running(true, "../status x");
    const auto end = Clock::now() + 5s;
    auto asked = [&] {
        for (const auto& r : l.runtime->requests())
            if (r.target.rfind("/api/projects/", 0) == 0 && r.target != "/api/projects/p1")
                return r.target;
        return std::string();
    };
    while (asked().empty() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(asked(), "/api/projects/..%2Fstatus%20x");
}

TEST(LocalLink, AConfiguredPortBeyondAnIntIsNotWrappedOntoARealOne) {
    NodeFixture f;
    const unsigned short port = kc::standins::free_port();
    boost::json::array ports;
    ports.emplace_back((std::uint64_t{1} << 32) + port);  // would wrap onto `port`
    f.cfg["scan_ports"] = std::move(ports);
    RuntimeStandIn runtime(kc::standins::HttpStandIn::Options{.port = port});
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
    std::this_thread::sleep_for(400ms);  // several discovery passes
    EXPECT_TRUE(runtime.requests().empty());
    EXPECT_FALSE(f.node->local_connected());
}

TEST(LocalLink, AFetchThatEndsAfterTheTargetMovedWritesNothingBack) {
    NodeFixture f;
    unsigned short a = kc::standins::free_port(), b = kc::standins::free_port();
    if (b > a) std::swap(a, b);  // b ranks first once it answers
    boost::json::array ports;
    ports.emplace_back(a);
    ports.emplace_back(b);
    f.cfg["scan_ports"] = std::move(ports);
    RuntimeStandIn first(kc::standins::HttpStandIn::Options{.port = a});
    // The project read at link-up is slow; meanwhile a better-ranked runtime appears.
    first.set_project("p1", 200, R"({"id": "p1", "name": "Linea 1"})", 600ms);
    f.start();
    ASSERT_TRUE(first.wait_live(1, 5s));
    RuntimeStandIn second(kc::standins::HttpStandIn::Options{.port = b});
    second.set_running(true, "p9");
    second.set_project("p9", 200, R"({"id": "p9", "name": "Linea 9"})");
    ASSERT_TRUE(second.wait_live(1, 5s));
    std::this_thread::sleep_for(900ms);  // the slow fetch has ended by now
    const auto msgs = non_ping(f.cloud.relay(0));
    ASSERT_FALSE(msgs.empty());
    EXPECT_NE(msgs.back().data.find("Linea 9"), std::string::npos) << msgs.back().data;
    for (const auto& m : msgs) EXPECT_EQ(m.data.find("Linea 1"), std::string::npos) << m.data;
}
