// status.json as the agent writes it and --status reads it: written only when what it says
// changes, and answered 0 / 1 / 2 by the state it names and whether its process runs.
#include "desktop/agent_status.h"

#include "base/assets.h"
#include "desktop/restart.h"
#include "desktop/service_notify.h"
#include "net/loop.h"
#include "json/wire.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include "support/notify_socket.h"

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>
#endif

using kc::desktop::AgentStatus;
using kc::desktop::StatusFile;

namespace {

AgentStatus healthy() {
    AgentStatus s;
    s.version = "1.0.5";
    s.pid = 4242;
    s.signed_in = true;
    s.email = "op@kestrune.it";
    s.relay_up = true;
    s.relay_since = std::chrono::system_clock::time_point(std::chrono::seconds(1797500000));
    s.runtime_linked = true;
    s.runtime_version = "3.2";
    s.project = "Linea 1";
    s.devices_reachable = 2;
    return s;
}

}  // namespace

TEST(AgentStatus, WrittenWholeOnlyWhenItChangesAndRemovedAtExit) {
    kc::test::TempDir dir;
    StatusFile file(dir.path());
    auto s = healthy();
    EXPECT_TRUE(file.update(s));
    EXPECT_FALSE(file.update(s));  // nothing new: not written again
    auto parsed = kc::json::read_text(kc::test::read_file(dir / kc::desktop::STATUS_FILE));
    ASSERT_TRUE(parsed && parsed->is_object());
    const auto& rec = parsed->get_object();
    EXPECT_EQ(kc::json::write(rec.at("relay")),
              R"({"up": true, "since": "2026-12-17T09:33:20Z", "last_failure": null})");
    EXPECT_EQ(kc::json::write(rec.at("runtime")),
              R"({"linked": true, "version": "3.2", "project": "Linea 1"})");
    EXPECT_EQ(rec.at("pid").as_int64(), 4242);
    EXPECT_TRUE(rec.at("updated").is_string());

    s.relay_up = false;
    s.relay_since.reset();
    s.last_relay_failure = "relay chiuso: codice 1011";
    EXPECT_TRUE(file.update(s));
    parsed = kc::json::read_text(kc::test::read_file(dir / kc::desktop::STATUS_FILE));
    EXPECT_EQ(kc::json::write(parsed->get_object().at("relay")),
              R"({"up": false, "since": null, "last_failure": "relay chiuso: codice 1011"})");
    file.remove();
    EXPECT_FALSE(std::filesystem::exists(dir / kc::desktop::STATUS_FILE));
}

TEST(AgentStatus, TheAnswerFollowsTheStateAndTheProcess) {
    struct Case {
        const char* name;
        std::function<void(AgentStatus&)> change;  // null: no file at all
        bool process_runs;
        int code;
        const char* shown;  // part of the summary
    };
    const Case cases[] = {
        {"no file", nullptr, true, kc::desktop::STATUS_NOT_RUNNING, "non è in esecuzione"},
        {"its process has ended", [](AgentStatus&) {}, false, kc::desktop::STATUS_NOT_RUNNING,
         "non è in esecuzione"},
        {"all up", [](AgentStatus&) {}, true, kc::desktop::STATUS_ALL_UP,
         "Runtime locale: collegato, versione 3.2, progetto Linea 1"},
        {"relay down",
         [](AgentStatus& s) {
             s.relay_up = false;
             s.relay_since.reset();
             s.last_relay_failure = "relay non raggiungibile: timed out";
         },
         true, kc::desktop::STATUS_DEGRADED,
         "Relay cloud: non collegato (relay non raggiungibile: timed out)"},
        {"runtime down", [](AgentStatus& s) { s.runtime_linked = false; }, true,
         kc::desktop::STATUS_DEGRADED, "Runtime locale: non collegato"},
        {"nobody signed in",
         [](AgentStatus& s) {
             s.signed_in = false;
             s.email.reset();
         },
         true, kc::desktop::STATUS_DEGRADED, "Accesso: nessun utente collegato"},
        {"signed out after a failure: its reason",
         [](AgentStatus& s) {
             s.signed_in = false;
             s.email.reset();
             s.signed_out_reason = "ripresa della sessione: TLS: certificate verify failed";
         },
         true, kc::desktop::STATUS_DEGRADED,
         "Accesso: nessun utente collegato (ripresa della sessione: TLS: certificate verify "
         "failed)"},
        {"nobody signed in: no node looks for the runtime",
         [](AgentStatus& s) {
             s.signed_in = false;
             s.runtime_linked = false;
         },
         true, kc::desktop::STATUS_DEGRADED,
         "Runtime locale: non cercato (nessun utente collegato"},
        {"devices reached of all",
         [](AgentStatus& s) {
             s.devices_reachable = 1;
             s.devices_total = 2;
         },
         true, kc::desktop::STATUS_ALL_UP, "Dispositivi raggiungibili: 1 di 2"},
        {"remote commands from the policy",
         [](AgentStatus& s) {
             s.remote_commands =
                 kc::desktop::RemoteCommandsStatus{"deny", "deny", "policy", "", {}};
         },
         true, kc::desktop::STATUS_ALL_UP,
         "Comandi remoti: solo monitoraggio (criterio dell'amministratore)"},
        {"remote commands asked, with a grant",
         [](AgentStatus& s) {
             s.remote_commands = kc::desktop::RemoteCommandsStatus{
                 "ask", "ask", "setting", "", std::chrono::system_clock::from_time_t(1797500000)};
         },
         true, kc::desktop::STATUS_ALL_UP,
         "Comandi remoti: su richiesta (impostazione); controllo consentito fino al "
         "2026-12-17T09:33:20Z"},
        {"remote commands asked with no screen",
         [](AgentStatus& s) {
             s.remote_commands =
                 kc::desktop::RemoteCommandsStatus{"ask", "deny", "setting", "", {}};
         },
         true, kc::desktop::STATUS_ALL_UP,
         "Comandi remoti: su richiesta (impostazione), in vigore: solo monitoraggio"},
    };
    for (const auto& c : cases) {
        kc::test::TempDir dir;
        if (c.change) {
            auto s = healthy();
            c.change(s);
            StatusFile(dir.path()).update(s);
        }
        std::int64_t asked = 0;
        auto runs = [&](std::int64_t pid) {
            asked = pid;
            return c.process_runs;
        };
        const auto text = kc::desktop::status_answer(dir.path(), false, runs);
        EXPECT_EQ(text.code, c.code) << c.name;
        EXPECT_NE(text.text.find(c.shown), std::string::npos) << c.name << ": " << text.text;
        if (c.change) {
            EXPECT_EQ(asked, 4242) << c.name;
        }
        const auto json = kc::desktop::status_answer(dir.path(), true, runs);
        EXPECT_EQ(json.code, c.code) << c.name;
        auto parsed = kc::json::read_text(json.text);
        ASSERT_TRUE(parsed && parsed->is_object()) << c.name << ": " << json.text;
        EXPECT_EQ(parsed->get_object().at("running").as_bool(),
                  c.code != kc::desktop::STATUS_NOT_RUNNING)
            << c.name;
        if (const auto* rc = parsed->get_object().if_contains("remote_commands")) {
            // The JSON form: the mode, what is in force, where it comes from, the grant.
            ASSERT_TRUE(rc->is_object()) << c.name;
            EXPECT_TRUE(rc->get_object().at("mode").is_string()) << c.name;
            EXPECT_TRUE(rc->get_object().at("in_force").is_string()) << c.name;
            EXPECT_TRUE(rc->get_object().at("source").is_string()) << c.name;
            EXPECT_NE(rc->get_object().if_contains("grant_until"), nullptr) << c.name;
        }
    }
}

TEST(AgentStatus, AProcessIsRecognisedByItsIdAndProgram) {
    const auto exe = kc::assets::executable_path();
    const auto pid = kc::desktop::current_pid();
    EXPECT_TRUE(kc::desktop::process_runs(pid, exe));
    EXPECT_FALSE(kc::desktop::process_runs(pid, exe.parent_path() / "another-program.exe"));
    EXPECT_FALSE(kc::desktop::process_runs(0, exe));
    EXPECT_FALSE(kc::desktop::process_runs(-5, exe));
}

// A hung agent (stopped, or its bridge loop stuck) stops rewriting its record: past the bound
// --status calls it not responding, in both forms, whatever the record says, and exits 1.
TEST(AgentStatus, AnAgentWhoseRecordIsOldDoesNotRespond) {
    kc::test::TempDir dir;
    StatusFile(dir.path()).update(healthy());
    auto runs = [](std::int64_t) { return true; };
    // The record keeps whole seconds: an age within a second or two of the bound could fall on
    // either side of it.
    const auto now = std::chrono::system_clock::now();
    struct Case {
        std::chrono::seconds age;
        bool responding;
    };
    for (const Case c : {Case{std::chrono::seconds(1), true}, Case{std::chrono::seconds(27), true},
                         Case{std::chrono::seconds(40), false}}) {
        const auto text = kc::desktop::status_answer(dir.path(), false, runs, now + c.age);
        EXPECT_EQ(text.code,
                  c.responding ? kc::desktop::STATUS_ALL_UP : kc::desktop::STATUS_DEGRADED)
            << c.age.count();
        EXPECT_EQ(text.text.find("non risponde") != std::string::npos, !c.responding) << text.text;
        const auto json = kc::desktop::status_answer(dir.path(), true, runs, now + c.age);
        EXPECT_EQ(json.code, text.code);
        const auto parsed = kc::json::read_text(json.text);
        ASSERT_TRUE(parsed && parsed->is_object());
        EXPECT_EQ(parsed->get_object().at("responding").as_bool(), c.responding);
    }
}

// The record is written again after the refresh even when nothing changed: its age is the
// agent's pulse.
TEST(AgentStatus, TheRecordIsRewrittenAtTheRefreshUnchanged) {
    kc::test::TempDir dir;
    StatusFile file(dir.path(), std::chrono::seconds(0));
    EXPECT_TRUE(file.update(healthy()));
    EXPECT_TRUE(file.update(healthy()));
    StatusFile slow(dir.path(), std::chrono::seconds(3600));
    EXPECT_TRUE(slow.update(healthy()));
    EXPECT_FALSE(slow.update(healthy()));
    EXPECT_EQ(kc::desktop::parse_utc("2026-12-17T09:33:20Z"),
              std::chrono::system_clock::from_time_t(1797500000));
    EXPECT_EQ(kc::desktop::parse_utc("2026-12-17T09:33:20.125Z"),
              std::chrono::system_clock::from_time_t(1797500000));
    EXPECT_FALSE(kc::desktop::parse_utc("2026-13-17T09:33:20Z"));
    EXPECT_FALSE(kc::desktop::parse_utc("yesterday"));
}

#if !defined(_WIN32)
// systemd's notify protocol against a datagram socket of the test's own: the messages as sent,
// the watchdog interval read from the environment, and no watchdog while the loop that feeds it
// is blocked.
TEST(ServiceNotifier, SpeaksTheNotifyProtocolAndTheWatchdogStopsWithItsLoop) {
    using namespace std::chrono_literals;
    kc::test::TempDir dir;
    const auto path = dir.path() / "notify";
    kc::test::NotifySocket sock(path);
    ASSERT_TRUE(sock.bound());
    const auto hear = [&](std::chrono::milliseconds span) { return sock.hear(span); };

    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(kc::desktop::ServiceNotifier::from_environment(), nullptr);  // not under systemd
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "400000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
    EXPECT_FALSE(kc::desktop::ServiceNotifier::from_environment()->watchdog())
        << "the watchdog of another process";
    ::unsetenv("WATCHDOG_PID");
    auto notifier = kc::desktop::ServiceNotifier::from_environment();
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(notifier);
    ASSERT_EQ(notifier->watchdog(), std::chrono::microseconds(400000));
    EXPECT_TRUE(notifier->send("READY=1"));
    EXPECT_TRUE(notifier->send("STATUS=Relay collegato"));
    const auto first = hear(100ms);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].second, "READY=1");
    EXPECT_EQ(first[1].second, "STATUS=Relay collegato");

    // Fed at half of 400 ms from a loop; then the loop is held for 1 s: nothing comes meanwhile.
    kc::net::BridgeLoop loop;
    kc::net::StopEvent stop(loop.executor());
    loop.start();
    boost::asio::co_spawn(
        loop.io(),
        [&]() -> boost::asio::awaitable<void> {
            std::function<void()> feed = [&] { notifier->send("WATCHDOG=1"); };
            co_await kc::desktop::feed_watchdog(std::move(feed), 200ms, stop);
        },
        boost::asio::detached);
    const auto fed = hear(1000ms);
    EXPECT_GE(fed.size(), 4u);
    EXPECT_LE(fed.size(), 7u);
    for (const auto& f : fed) EXPECT_EQ(f.second, "WATCHDOG=1");
    const auto held_from = std::chrono::steady_clock::now();
    boost::asio::post(loop.io(), [] { std::this_thread::sleep_for(1000ms); });
    const auto during = hear(1200ms);
    for (const auto& d : during) {
        const auto at = d.first - held_from;
        EXPECT_TRUE(at < 250ms || at > 950ms) << "fed while its loop was blocked";
    }
    std::promise<void> ended;
    loop.schedule([&] {
        stop.set();
        ended.set_value();
    });
    ended.get_future().wait();
    loop.stop();
    loop.join_for(2000ms);
}
#endif
