// The node's remote requests (scanNetwork, deployProject) and its device-target cycle, through
// the stand-in relay, against the stand-in runtime and listeners on 127.0.0.0/8.
#include "standins/black_hole.h"
#include "support/node_fixture.h"
#include "support/silent_dns.h"
#include "support/journal_lines.h"
#include "support/temp_dir.h"

#include "base/journal.h"
#include "base/logging.h"
#include "bridge/audit.h"
#include "contracts/cloud.h"
#include "contracts/runtime.h"
#include "json/wire.h"
#include "standins/runtime_standin.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

using namespace std::chrono_literals;
using kc::standins::Reply;
using kc::standins::RuntimeStandIn;
using kc::test::NodeFixture;
using Clock = std::chrono::steady_clock;
namespace bj = boost::json;

namespace {

// The relay messages of connection `conn` whose type is `type`, parsed.
std::vector<bj::object> of_type(NodeFixture& f, std::size_t conn, std::string_view type) {
    std::vector<bj::object> out;
    if (f.cloud.relay_count() <= conn) return out;
    for (const auto& m : f.cloud.relay(conn).received) {
        auto v = kc::json::read_text(m.data);
        const bj::value* t = v && v->is_object() ? v->get_object().if_contains("type") : nullptr;
        if (t && t->is_string() && t->get_string() == type)
            out.push_back(v->get_object());
    }
    return out;
}

// The raw texts of those messages.
std::vector<std::string> texts_of_type(NodeFixture& f, std::size_t conn, std::string_view type) {
    std::vector<std::string> out;
    for (const auto& m : f.cloud.relay(conn).received)
        if (m.data.find("\"type\": \"" + std::string(type) + "\"") != std::string::npos)
            out.push_back(m.data);
    return out;
}

// The last of them, or "" when there is none yet.
std::string last_of_type(NodeFixture& f, std::size_t conn, std::string_view type) {
    const auto all = texts_of_type(f, conn, type);
    return all.empty() ? std::string() : all.back();
}

bool wait_count(NodeFixture& f, std::size_t conn, std::string_view type, std::size_t n,
                std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (of_type(f, conn, type).size() >= n) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A node with its relay link up and, when asked for, a runtime it follows.
struct Requests {
    explicit Requests(bool with_runtime, kc::bridge::NodeTimings t = kc::test::fast_node_timings())
        : f({}, true, t) {
        port = kc::standins::free_port();
        bj::array ports;
        ports.emplace_back(port);
        f.cfg["scan_ports"] = std::move(ports);
        if (with_runtime)
            runtime =
                std::make_unique<RuntimeStandIn>(kc::standins::HttpStandIn::Options{.port = port});
        f.start();
        EXPECT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
        if (with_runtime) {
            EXPECT_TRUE(runtime->wait_live(1, 5s));
            // Followed: the runtimeInfo with the project has gone up.
            const auto end = Clock::now() + 5s;
            while (Clock::now() < end &&
                   last_of_type(f, 0, "runtimeInfo").find("p1") == std::string::npos)
                std::this_thread::sleep_for(5ms);
        }
    }
    void send(const std::string& msg) { f.cloud.relay_send(0, msg); }

    NodeFixture f;
    unsigned short port = 0;
    std::unique_ptr<RuntimeStandIn> runtime;
};

}  // namespace

TEST(Deploy, WithoutARuntimeTargetTheDefaultResultAndNoRequest) {
    Requests r(false);
    r.send(R"({"type": "deployProject", "requestId": "d-1", "project": {"id": "p-7"}})");
    r.send(R"({"type": "deployProject", "project": {"id": "p-8"}})");
    ASSERT_TRUE(wait_count(r.f, 0, "deployProjectResult", 2));
    const auto replies = texts_of_type(r.f, 0, "deployProjectResult");
    EXPECT_EQ(replies[0],
              R"({"type": "deployProjectResult", "requestId": "d-1", "ok": false, "error": "Nessun runtime locale in esecuzione"})");
    EXPECT_EQ(replies[1],
              R"({"type": "deployProjectResult", "requestId": null, "ok": false, "error": "Nessun runtime locale in esecuzione"})");
}

TEST(Deploy, BodyMembersInOrderAndEveryAnswerCase) {
    Requests r(true);
    struct Case {
        const char* what;
        Reply answer;
        std::string request;
        std::string body;   // what the runtime receives
        std::string reply;  // what the relay gets back
    };
    auto json = [](unsigned status, std::string body) { return Reply::json(status, std::move(body)); };
    Reply empty500;
    empty500.status = 500;
    Reply text409;
    text409.status = 409;
    text409.body = "progetto in uso";
    Reply text200;
    text200.body = "fatto";
    const Case cases[] = {
        {"200 with more members; requestId keeps its place",
         json(200, R"({"ok": true, "requestId": "runtime", "version": 4})"),
         R"({"type": "deployProject", "requestId": 5, "project": {"id": "p-7", "tags": []}, "actor": "mario", "token": "t"})",
         R"({"project": {"id": "p-7", "tags": []}, "actor": "mario", "expectedId": "p-7", "token": "t"})",
         R"({"type": "deployProjectResult", "requestId": "runtime", "ok": true, "version": 4})"},
        {"missing actor and project",
         json(200, R"({"ok": true})"), R"({"type": "deployProject", "requestId": "a"})",
         R"({"project": null, "actor": "", "expectedId": null, "token": null})",
         R"({"type": "deployProjectResult", "requestId": "a", "ok": true})"},
        {"actor null stays null",
         json(200, R"({"ok": true})"),
         R"({"type": "deployProject", "requestId": "b", "actor": null, "project": {}})",
         R"({"project": {}, "actor": null, "expectedId": null, "token": null})",
         R"({"type": "deployProjectResult", "requestId": "b", "ok": true})"},
        {"422 with a list as detail",
         json(422, R"({"detail": [{"loc": ["tags"], "msg": "missing"}]})"),
         R"({"type": "deployProject", "requestId": "c", "project": {"id": "p"}})", "",
         R"({"type": "deployProjectResult", "requestId": "c", "ok": false, "error": [{"loc": ["tags"], "msg": "missing"}]})"},
        {"500 with an empty body", empty500,
         R"({"type": "deployProject", "requestId": "d", "project": {"id": "p"}})", "",
         R"({"type": "deployProjectResult", "requestId": "d", "ok": false, "error": "HTTP 500"})"},
        {"409 with plain text", text409,
         R"({"type": "deployProject", "requestId": "e", "project": {"id": "p"}})", "",
         R"({"type": "deployProjectResult", "requestId": "e", "ok": false, "error": "progetto in uso"})"},
        {"400 object without detail", json(400, R"({"why": "x"})"),
         R"({"type": "deployProject", "requestId": "f", "project": {"id": "p"}})", "",
         R"({"type": "deployProjectResult", "requestId": "f", "ok": false, "error": "HTTP 400"})"},
        {"200 that is JSON but not an object", json(200, "[1, 2]"),
         R"({"type": "deployProject", "requestId": "g", "project": {"id": "p"}})", "",
         R"({"type": "deployProjectResult", "requestId": "g", "ok": false, "error": "Risposta del runtime non valida: non \u00e8 un oggetto JSON"})"},
        {"200 that is not JSON", text200,
         R"({"type": "deployProject", "requestId": "h", "project": {"id": "p"}})", "",
         R"({"type": "deployProjectResult", "requestId": "h", "ok": false, "error": "Risposta del runtime non leggibile: non \u00e8 JSON"})"},
    };
    std::size_t replies = 0;
    for (const auto& c : cases) {
        r.runtime->set_deploy(c.answer);
        const auto before = r.runtime->requests_to(std::string(kc::contracts::runtime::DEPLOY_PATH)).size();
        r.send(c.request);
        ++replies;
        ASSERT_TRUE(wait_count(r.f, 0, "deployProjectResult", replies)) << c.what;
        EXPECT_EQ(texts_of_type(r.f, 0, "deployProjectResult").back(), c.reply) << c.what;
        const auto sent = r.runtime->requests_to(std::string(kc::contracts::runtime::DEPLOY_PATH));
        ASSERT_EQ(sent.size(), before + 1) << c.what;
        EXPECT_EQ(sent.back().method, "POST");
        if (!c.body.empty()) {
            EXPECT_EQ(sent.back().body, c.body) << c.what;
        }
    }
    // A "type" in the answer replaces the type, in its first place.
    r.runtime->set_deploy(json(200, R"({"type": "x", "ok": true})"));
    r.send(R"({"type": "deployProject", "requestId": "t", "project": {"id": "p"}})");
    ASSERT_TRUE(wait_count(r.f, 0, "x", 1));
    EXPECT_EQ(texts_of_type(r.f, 0, "x").back(), R"({"type": "x", "requestId": "t", "ok": true})");

    // A project that is neither empty nor an object is never sent.
    const auto before = r.runtime->requests_to(std::string(kc::contracts::runtime::DEPLOY_PATH)).size();
    r.send(R"({"type": "deployProject", "requestId": "i", "project": "p-1"})");
    ASSERT_TRUE(wait_count(r.f, 0, "deployProjectResult", replies + 1));
    EXPECT_EQ(texts_of_type(r.f, 0, "deployProjectResult").back(),
              R"({"type": "deployProjectResult", "requestId": "i", "ok": false, "error": "Progetto non valido: non \u00e8 un oggetto JSON"})");
    EXPECT_EQ(r.runtime->requests_to(std::string(kc::contracts::runtime::DEPLOY_PATH)).size(), before);
}

TEST(Deploy, ASuccessRefreshesTheProjectAndPushesRuntimeInfoBeforeTheReply) {
    Requests r(true);
    r.runtime->set_running(true, "p2");
    r.runtime->set_project("p2", 200, R"({"id": "p2", "name": "Linea 2"})");
    r.runtime->set_deploy(Reply::json(200, R"({"ok": true, "backup": "b1"})"));
    const auto infos = texts_of_type(r.f, 0, "runtimeInfo").size();
    r.send(R"({"type": "deployProject", "requestId": "x", "project": {"id": "p2"}})");
    ASSERT_TRUE(wait_count(r.f, 0, "deployProjectResult", 1));
    const auto msgs = r.f.cloud.relay(0).received;
    std::size_t info_at = msgs.size(), reply_at = msgs.size();
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        if (msgs[i].data.find("\"projectName\": \"Linea 2\"") != std::string::npos && info_at == msgs.size())
            info_at = i;
        if (msgs[i].data.find("deployProjectResult") != std::string::npos) reply_at = i;
    }
    EXPECT_LT(info_at, reply_at);
    EXPECT_GT(texts_of_type(r.f, 0, "runtimeInfo").size(), infos);
    EXPECT_EQ(texts_of_type(r.f, 0, "deployProjectResult").back(),
              R"({"type": "deployProjectResult", "requestId": "x", "ok": true, "backup": "b1"})");
}

TEST(ScanRequest, EveryScanRepliesWithItsOwnRequestId) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor device(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 4840));
    Requests r(false);
    r.send(R"({"type": "scanNetwork", "requestId": "s-1", "subnet": " 127.0.0.0/30 "})");
    r.send(R"({"type": "scanNetwork", "requestId": "s-2", "subnet": 5})");
    r.send(R"({"type": "scanNetwork", "subnet": "10.0.0.0/8"})");
    ASSERT_TRUE(wait_count(r.f, 0, "scanNetworkResult", 3));
    const auto replies = of_type(r.f, 0, "scanNetworkResult");
    std::map<std::string, bj::object> by_id;
    for (const auto& m : replies) by_id[kc::json::write(m.at("requestId"))] = m;
    const auto& ok = by_id.at("\"s-1\"");
    EXPECT_EQ(ok.at("subnet"), "127.0.0.0/30");
    ASSERT_EQ(ok.at("found").as_array().size(), 1u);
    EXPECT_EQ(ok.at("found").as_array()[0].at("host"), "127.0.0.2");
    EXPECT_EQ(ok.at("found").as_array()[0].at("label"), "OPC UA");
    EXPECT_FALSE(ok.contains("error"));
    EXPECT_EQ(kc::json::write(by_id.at("\"s-2\"")),
              R"({"type": "scanNetworkResult", "requestId": "s-2", "subnet": 5, "found": [], "error": "Subnet non valida: non \u00e8 un testo"})");
    EXPECT_EQ(kc::json::write(by_id.at("null")),
              R"j({"type": "scanNetworkResult", "requestId": null, "subnet": "10.0.0.0/8", "found": [], "error": "Subnet troppo grande (max /22)"})j");
}

TEST(ScanRequest, AnEmptySubnetScansTheDetectedDefault) {
    auto t = kc::test::fast_node_timings();
    std::vector<std::string> probed;
    std::mutex mu;
    t.scan.sources.route_address = [] { return std::optional<std::string>("10.20.30.40"); };
    t.scan.probe = [&](std::string host, int, std::chrono::milliseconds)
        -> boost::asio::awaitable<std::optional<double>> {
        std::lock_guard l(mu);
        probed.push_back(host);  // recorded only: nothing is sent
        co_return std::nullopt;
    };
    Requests r(false, t);
    r.send(R"({"type": "scanNetwork", "requestId": 1, "subnet": null})");
    ASSERT_TRUE(wait_count(r.f, 0, "scanNetworkResult", 1));
    EXPECT_EQ(texts_of_type(r.f, 0, "scanNetworkResult").back(),
              R"({"type": "scanNetworkResult", "requestId": 1, "subnet": "10.20.30.0/24", "found": []})");
    std::lock_guard l(mu);
    EXPECT_EQ(probed.size(), 254u * kc::scan::PLC_PORTS.size());
}

TEST(ScanRequest, HoldsNothingUpAndGivesNoReplyWhenTheLinkIsGoneAtTheEnd) {
    auto t = kc::test::fast_node_timings();
    t.reconnect_first = 2s;  // the link is not back when the scan ends
    t.reconnect_max = 2s;
    t.scan.probe = [](std::string, int, std::chrono::milliseconds)
        -> boost::asio::awaitable<std::optional<double>> {
        // A slow subnet: every probe waits its limit, and nothing is sent anywhere.
        boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 600ms);
        co_await wait.async_wait(boost::asio::use_awaitable);
        co_return std::nullopt;
    };
    Requests r(false, t);
    r.send(R"({"type": "scanNetwork", "requestId": "late", "subnet": "127.0.0.1"})");
    // The scan holds nothing up: a snapshot asked for meanwhile is answered before it ends.
    const auto asked = Clock::now();
    r.send(R"({"type": "getProject", "_vid": "v"})");
    ASSERT_TRUE(wait_count(r.f, 0, "noProject", 1));
    EXPECT_LT(Clock::now() - asked, 500ms);
    EXPECT_TRUE(of_type(r.f, 0, "scanNetworkResult").empty());
    r.f.cloud.relay_drop(0);
    std::this_thread::sleep_for(900ms);  // the scan has ended, with no link to answer on
    EXPECT_TRUE(of_type(r.f, 0, "scanNetworkResult").empty());
    ASSERT_TRUE(r.f.cloud.wait_relay_count(2, 5s));
    ASSERT_TRUE(r.f.cloud.wait_relay_messages(1, 2, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(of_type(r.f, 1, "scanNetworkResult").empty());  // never kept for a later link
}

TEST(DeviceTargets, ReachableTargetsWholeAndInOrderWithTheirLogLines) {
    kc::test::TempDir dir;
    kc::logging::_setup_logging(dir / "connect.log", false);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::acceptor b(io, {boost::asio::ip::make_address("127.0.0.2"), 0});
    kc::standins::BlackHole silent;
    const int pa = a.local_endpoint().port(), pb = b.local_endpoint().port();
    const int closed = kc::standins::free_port();
    const std::string list = R"([{"host": "127.0.0.2", "port": ")" + std::to_string(pb) +
                             R"(", "driver_name": "modbus", "extra": [1]}, )"
                             R"({"host": "127.0.0.1"}, )"
                             R"({"host": "127.0.0.1", "port": )" + std::to_string(closed) + R"(}, )"
                             R"({"host": "127.0.0.1", "port": )" + std::to_string(silent.port()) +
                             R"(}, )"
                             R"({"host": "127.0.0.1", "port": )" + std::to_string(pa) + R"(.9}])";
    auto t = kc::test::fast_node_timings();
    t.device_scan_interval = 1h;  // one cycle
    NodeFixture f({}, true, t);
    std::atomic<int> fetches{0};
    std::string auth_header;
    std::mutex mu;
    f.cloud.route(std::string(kc::contracts::cloud::DEVICE_TARGETS_PATH),
                  [&](const kc::standins::Request& req) {
                      std::lock_guard l(mu);
                      ++fetches;
                      auth_header = req.header("Authorization").value_or("");
                      return Reply::json(200, list);
                  });
    f.start();
    const auto t0 = Clock::now();
    ASSERT_TRUE(f.cloud.wait_relay_count(1, 5s));
    const std::string expected = R"({"type": "detectedDevices", "devices": [{"host": "127.0.0.2", "port": ")" +
                                 std::to_string(pb) +
                                 R"(", "driver_name": "modbus", "extra": [1]}, {"host": "127.0.0.1", "port": )" +
                                 std::to_string(pa) + R"(.9}]})";
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end && last_of_type(f, 0, "detectedDevices") != expected)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(last_of_type(f, 0, "detectedDevices"), expected);
    EXPECT_LT(Clock::now() - t0, 2s);  // the silent target costs one probe limit (300 ms here)
    EXPECT_EQ(fetches.load(), 1);
    {
        std::lock_guard l(mu);
        EXPECT_EQ(auth_header, "Bearer " + *f.auth->access_token());
    }
    // A fresh relay link gets the last list at once.
    f.cloud.relay_close(0, 1011);
    ASSERT_TRUE(f.cloud.wait_relay_messages(1, 2, 5s));
    EXPECT_EQ(f.cloud.relay(1).received[1].data, expected);
    kc::logging::flush();
    const std::string log = kc::test::read_log(dir / "connect.log");
    EXPECT_NE(log.find("connect.bridge INFO device-targets: 5 target(i) da provare: [{\"host\""), std::string::npos) << log;
    EXPECT_NE(log.find("connect.bridge INFO Device rilevato: 127.0.0.2:" + std::to_string(pb) + " (modbus)"), std::string::npos) << log;
    EXPECT_NE(log.find("connect.bridge INFO Device rilevato: 127.0.0.1:" + std::to_string(pa) + ".9 (-)"), std::string::npos) << log;
    EXPECT_NE(log.find("connect.bridge INFO Device non raggiungibile 127.0.0.1:" + std::to_string(silent.port()) + ": timed out"), std::string::npos) << log;
    // The reason as a person reads it (the system's own text), without where in the code it
    // was raised.
    const std::string refused =
        boost::asio::error::make_error_code(boost::asio::error::connection_refused).message();
    EXPECT_NE(log.find("connect.bridge INFO Device non raggiungibile 127.0.0.1:" + std::to_string(closed) + ": " + refused + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Target scartato"), std::string::npos);  // a debug line: not written
    kc::logging::_setup_logging(dir / "unused.log", false);
}

TEST(DeviceTargets, RefusedOrUnusableListsGiveAnEmptyReport) {
    kc::test::TempDir dir;
    kc::logging::_setup_logging(dir / "connect.log", false);
    struct Case {
        Reply reply;
        std::string line;
    };
    const std::string page(1000, 'x');
    const Case cases[] = {
        {Reply::json(500, "é" + page), "connect.bridge WARNING device-targets HTTP 500: é" + page.substr(0, 299) + "\n"},
        {Reply::json(200, R"({"targets": []})"), "connect.bridge WARNING device-targets fallito: la risposta non è una lista\n"},
        {Reply::json(200, "not json"), "connect.bridge WARNING device-targets fallito: la risposta non è JSON\n"},
    };
    for (const auto& c : cases) {
        auto t = kc::test::fast_node_timings();
        t.device_scan_interval = 1h;
        NodeFixture f({}, true, t);
        f.cloud.reply(std::string(kc::contracts::cloud::DEVICE_TARGETS_PATH), c.reply);
        f.start();
        ASSERT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
        std::this_thread::sleep_for(200ms);
        for (const auto& m : texts_of_type(f, 0, "detectedDevices"))
            EXPECT_EQ(m, R"({"type": "detectedDevices", "devices": []})");
        kc::logging::flush();
        EXPECT_NE(kc::test::read_log(dir / "connect.log").find(c.line), std::string::npos) << c.line;
    }
    kc::logging::_setup_logging(dir / "unused.log", false);
}

TEST(DeviceTargets, TwoHundredTargetsAreProbedTogether) {
    kc::standins::BlackHole silent;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor open(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    bj::array list;
    for (int i = 0; i < 200; ++i)
        list.push_back(bj::object{{"host", "127.0.0.1"},
                                  {"port", i % 2 ? silent.port() : open.local_endpoint().port()},
                                  {"n", i}});
    auto t = kc::test::fast_node_timings();
    t.device_scan_interval = 1h;
    t.device_probe_timeout = 1500ms;
    NodeFixture f({}, true, t);
    f.cloud.reply(std::string(kc::contracts::cloud::DEVICE_TARGETS_PATH),
                  Reply::json(200, kc::json::write(list)));
    const auto t0 = Clock::now();
    f.start();
    const auto end = Clock::now() + 10s;
    std::vector<bj::object> reports;
    for (;;) {
        reports = of_type(f, 0, "detectedDevices");
        if (!reports.empty() && !reports.back().at("devices").as_array().empty()) break;
        if (Clock::now() > end) break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(reports.empty());
    const auto& devices = reports.back().at("devices").as_array();
    ASSERT_EQ(devices.size(), 100u);
    for (std::size_t i = 0; i < devices.size(); ++i) EXPECT_EQ(devices[i].at("n"), 2 * i);
    // All at once: one probe limit for the silent half, not a hundred of them.
    EXPECT_LT(Clock::now() - t0, 3s);
}

namespace {

using kc::test::journal_lines;

bool wait_lines(kc::logging::Journal& j, const std::filesystem::path& file, std::size_t n) {
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
        if (journal_lines(j, file).size() >= n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string text_of(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : kc::json::write(v ? *v : nullptr);
}

}  // namespace

// What remote viewers made the agent do, one JSON line each: commands sent on or dropped, a
// deploy with its result, a scan with its count or error; no credential and never the deploy
// token anywhere in the data folder.
TEST(AuditJournal, CommandsDeploysAndScansAreJournalledWithoutSecrets) {
    kc::test::TempDir dir;
    const auto file = dir / "audit.log";
    auto journal = std::make_shared<kc::logging::Journal>(file, 1024 * 1024, 2);
    auto t = kc::test::fast_node_timings();
    t.audit = journal;
    {
        Requests r(true, t);
        r.send(R"({"type": "write", "tag": "Linea1.Start", "value": true, "_vid": "v-9"})");
        r.send(R"({"type": "login", "user": "mario", "password": "hunter2-secret", "pin": 4711})");
        r.runtime->set_deploy(Reply::json(200, R"({"ok": true})"));
        r.send(R"({"type": "deployProject", "requestId": "d-1", "project": {"id": "p-7"}, "actor": "mario", "token": "deploy-token-xyz"})");
        r.send(R"({"type": "scanNetwork", "requestId": "s-1", "subnet": 5})");
        std::string big = R"({"type": "write", "tag": "T", "value": ")" + std::string(6000, 'x') + R"("})";
        r.send(big);
        ASSERT_TRUE(wait_lines(*journal, file, 5));
        ASSERT_TRUE(wait_count(r.f, 0, "deployProjectResult", 1));
    }
    {
        Requests r(false, t);  // no runtime: the command is dropped, and journalled as such
        r.send(R"({"type": "ack", "alarm": "A1"})");
        ASSERT_TRUE(wait_lines(*journal, file, 6));
    }
    const auto lines = journal_lines(*journal, file);
    ASSERT_EQ(lines.size(), 6u);
    for (const auto& l : lines) {
        const std::string time = text_of(l, "time");
        // 2026-12-17T09:30:00.125Z
        EXPECT_EQ(time.size(), 24u) << time;
        EXPECT_EQ(time.substr(10, 1), "T");
        EXPECT_EQ(time.substr(19, 1), ".");
        EXPECT_EQ(time.back(), 'Z');
    }
    // Journalled in the order they were acted on; a deploy ends after the commands sent with it.
    std::map<std::string, bj::object> by;
    for (const auto& l : lines) {
        std::string key = text_of(l, "type");
        if (key == "write") key += l.if_contains("cut") ? " big" : " small";
        by[key] = l;
    }
    EXPECT_EQ(text_of(by["write small"], "viewer"), "v-9");
    EXPECT_EQ(text_of(by["write small"], "runtime"), "sent");
    EXPECT_EQ(text_of(by["write small"], "command"),
              R"({"type": "write", "tag": "Linea1.Start", "value": true, "_vid": "v-9"})");
    // A runtime login is a secret by nature: which members it had, never a value.
    EXPECT_EQ(by["login"].if_contains("command"), nullptr);
    EXPECT_EQ(text_of(by["login"], "members"), R"(["type", "user", "password", "pin"])");
    // A command is a nested value a query tool reads at once.
    EXPECT_TRUE(by["write small"].at("command").is_object());
    EXPECT_TRUE(by["write big"].at("cut").as_bool());
    EXPECT_LE(text_of(by["write big"], "command").size(), kc::bridge::AUDIT_COMMAND_MAX);
    EXPECT_EQ(text_of(by["deployProject"], "requestId"), "d-1");
    EXPECT_EQ(text_of(by["deployProject"], "project"), "p-7");
    EXPECT_EQ(text_of(by["deployProject"], "actor"), "mario");
    EXPECT_EQ(text_of(by["deployProject"], "result"), "ok");
    EXPECT_EQ(text_of(by["scanNetwork"], "requestId"), "s-1");
    EXPECT_EQ(text_of(by["scanNetwork"], "error"), "Subnet non valida: non \u00e8 un testo");
    EXPECT_EQ(text_of(by["ack"], "runtime"), "dropped");

    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string content = kc::test::read_file(entry.path());
        EXPECT_EQ(content.find("deploy-token-xyz"), std::string::npos) << entry.path();
        EXPECT_EQ(content.find("hunter2-secret"), std::string::npos) << entry.path();
        EXPECT_EQ(content.find("4711"), std::string::npos) << entry.path();
    }
}

// A journal whose file cannot be opened costs one warning and nothing else: lines appended to it
// are dropped and flush still returns.
TEST(AuditJournal, AJournalThatCannotBeOpenedIsOneWarning) {
    kc::test::TempDir dir;
    kc::logging::_setup_logging(dir / "connect.log", false);
    kc::test::write_file(dir / "blocker", "a file where the folder should be");
    {
        kc::logging::Journal j(dir / "blocker" / "audit.log", 1024, 1);
        for (int i = 0; i < 3; ++i) j.append("{}");
        j.flush();
    }
    kc::logging::flush();
    const std::string log = kc::test::read_file(dir / "connect.log");
    EXPECT_NE(log.find("Registro dei comandi remoti"), std::string::npos) << log;
    EXPECT_EQ(log.find("Registro dei comandi remoti"), log.rfind("Registro dei comandi remoti"));
    kc::logging::_setup_logging(dir / "unused.log", false);
}

// Eight device names on a name server that never answers do not keep the others from being
// probed: "localhost" on a listening port is reported in the first cycle, and in the next ones
// the silent names fail at once instead of taking the lookups again.
TEST(DeviceTargets, HangingNamesDoNotHideAReachableOne) {
    kc::test::SilentNameServer dns;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const int port = listening.local_endpoint().port();
    std::string list = "[";
    for (int i = 0; i < 8; ++i)
        list += R"({"host": "plc)" + std::to_string(i) + R"(.plant.test", "port": 502}, )";
    list += R"({"host": "localhost", "port": )" + std::to_string(port) + "}]";
    auto t = kc::test::fast_node_timings();
    t.device_probe_timeout = 600ms;
    t.device_scan_interval = 700ms;
    NodeFixture f({}, true, t);
    f.cloud.route(std::string(kc::contracts::cloud::DEVICE_TARGETS_PATH),
                  [&](const kc::standins::Request&) { return Reply::json(200, list); });
    f.start();
    ASSERT_TRUE(f.cloud.wait_relay_count(1, 5s));
    const std::string expected = R"({"type": "detectedDevices", "devices": [{"host": "localhost", "port": )" +
                                 std::to_string(port) + "}]}";
    auto reports = [&] {
        std::size_t n = 0;
        for (const auto& m : texts_of_type(f, 0, "detectedDevices"))
            if (m == expected) ++n;
        return n;
    };
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end && reports() < 3) std::this_thread::sleep_for(20ms);
    EXPECT_GE(reports(), 3u) << last_of_type(f, 0, "detectedDevices");
}

// No credential reaches the journal, whatever its member is called: a runtime login keeps only
// its member names; in any other command, members named like a credential and values that look
// like one (an authorization header, a JWT), nested or not, are masked.
TEST(AuditJournal, NoCredentialSurvivesInAnyCommand) {
    const std::string jwt =
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJtYXJpbyJ9.c2lnbmF0dXJlLXNlZ3JldGE";
    const auto now = std::chrono::system_clock::now();
    const auto auth = kc::json::read_text(
        R"({"type": "auth", "jwt": ")" + jwt +
        R"(", "apiKey": "k-123-segreto", "headers": {"Authorization": "Bearer tok-segreto"}, "_vid": "v-1"})");
    const std::string auth_line = kc::bridge::audit_command(auth->get_object(), true, now);
    const auto parsed = kc::json::read_text(auth_line);
    ASSERT_TRUE(parsed && parsed->is_object()) << auth_line;
    EXPECT_EQ(text_of(parsed->get_object(), "members"), R"(["type", "jwt", "apiKey", "headers", "_vid"])");
    EXPECT_EQ(text_of(parsed->get_object(), "viewer"), "v-1");

    const auto write = kc::json::read_text(
        R"({"type": "write", "tag": "T1", "value": 3, "meta": {"x": ["Basic dXNlcjpwYXNz-segreto", {"note": ")" +
        jwt + R"("}], "Cookie": "sid=segreto", "session_id": "s-segreto"}})");
    const std::string write_line = kc::bridge::audit_command(write->get_object(), true, now);
    const auto w = kc::json::read_text(write_line);
    ASSERT_TRUE(w && w->is_object()) << write_line;
    // What is not a credential stays as it was, as a nested value.
    EXPECT_EQ(text_of(w->get_object().at("command").get_object(), "tag"), "T1");
    EXPECT_EQ(text_of(w->get_object().at("command").get_object(), "value"), "3");
    for (const std::string& line : {auth_line, write_line}) {
        for (const char* secret : {"segreto", "eyJ", "tok-", "k-123", "dXNlcjpw"})
            EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
}
