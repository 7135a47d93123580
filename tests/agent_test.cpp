// The whole agent as a process: data folder, log, configuration and a clean stop on signals.
#include "base/config.h"
#include "session/token_store.h"
#include "standins/cloud_standin.h"
#include "standins/runtime_standin.h"
#include "support/agent_home.h"
#include "support/notify_socket.h"
#include "support/process.h"
#include "support/silent_dns.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/tinyproxy.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <regex>
#include <sstream>

using namespace std::chrono_literals;
using kc::test::Child;
using kc::test::read_file;
using kc::test::TempDir;

namespace {

// Starts the agent with an empty home and no display, waits until it has set itself up, then
// sends `sig`; returns the exit status and how long the stop took.
struct AgentRun {
    std::optional<int> status;
    std::chrono::milliseconds stop_time{};
    std::string open_files_limit;  // the "Max open files" line of the running agent
};

AgentRun run_and_signal(const TempDir& home, int sig) {
    Child agent(KC_AGENT_EXE, {{"HOME", home.path().string()}, {"QT_QPA_PLATFORM", "offscreen"}},
                {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_TRUE(agent.started());
    // Set up once it has said where its icon is (the tray step, after the release check and
    // before the UI loop), however loaded the machine; then a moment more.
    const auto folder = home.path() / "KestruneConnect";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (read_file(folder / "connect.log").find("Area di notifica") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    AgentRun r;
    std::istringstream limits(read_file("/proc/" + std::to_string(agent.pid()) + "/limits"));
    for (std::string l; std::getline(limits, l);)
        if (l.starts_with("Max open files")) r.open_files_limit = l;
    const auto t0 = std::chrono::steady_clock::now();
    agent.signal(sig);
    r.status = agent.wait_for(10s);
    r.stop_time = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    return r;
}

// The agent with `args` on a pseudo-terminal, as a person at a terminal runs it: each answer is
// typed once its prompt shows. What the terminal showed (typed text echoed, unless hidden) and
// the exit status.
struct TerminalRun {
    std::string screen;
    std::optional<int> status;
};
TerminalRun on_terminal(std::vector<std::string> args,
                        const std::map<std::string, std::string>& env,
                        const std::vector<std::pair<std::string, std::string>>& answers) {
    TerminalRun r;
    std::vector<std::string> flat;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        if (!env.contains(kv.substr(0, kv.find('=')))) flat.push_back(kv);
    }
    for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : flat) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return r;
    std::size_t next = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    char buf[512];
    while (std::chrono::steady_clock::now() < end) {
        if (next < answers.size() && r.screen.find(answers[next].first) != std::string::npos &&
            r.screen.rfind(answers[next].first) + answers[next].first.size() >= r.screen.size()) {
            const std::string line = answers[next].second + "\n";
            [[maybe_unused]] auto n = ::write(master, line.data(), line.size());
            ++next;
        }
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;  // the other side has closed: the program has ended
            r.screen.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(master);
    int st = 0;
    if (::waitpid(pid, &st, 0) == pid) r.status = st;
    return r;
}

}  // namespace

TEST(Agent, StartsInAnEmptyHomeAndStopsCleanlyOnSignals) {
    TempDir home;
    // The agent inherits a soft descriptor limit below the hard one, and must raise it.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_max - 1, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
        rlimit r;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
    } restore{saved};
    for (int sig : {SIGTERM, SIGINT}) {
        const AgentRun r = run_and_signal(home, sig);
        ASSERT_TRUE(r.status.has_value()) << "the agent did not end after signal " << sig;
        EXPECT_TRUE(WIFEXITED(*r.status));
        EXPECT_EQ(WEXITSTATUS(*r.status), 0);
        std::cout << "stopped " << r.stop_time.count() << " ms after signal " << sig << "\n";
        EXPECT_LT(r.stop_time, 3s);  // quitting is bounded
        // Device probes all run at once: the agent raised its soft descriptor limit to the hard.
        std::istringstream fields(r.open_files_limit.substr(std::string("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        EXPECT_FALSE(soft.empty()) << r.open_files_limit;
        EXPECT_EQ(soft, hard) << r.open_files_limit;
    }
    const auto folder = home.path() / "KestruneConnect";
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // A start without a sign-in writes no configuration.
    EXPECT_FALSE(std::filesystem::exists(folder / "config.json"));

    // Both runs appended to the same log; every line has the exact format.
    std::istringstream log(read_file(folder / "connect.log"));
    const std::regex line(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} connect(\.bridge|\.updater)? (INFO|WARNING|ERROR) .+$)");
    int closing = 0, lines = 0, no_tray = 0;
    for (std::string l; std::getline(log, l);) {
        ++lines;
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        if (l.ends_with(" connect INFO Kestrune Connect chiuso")) ++closing;
        // The offscreen platform has no system tray: the agent says so and keeps running.
        if (l.ends_with(" connect WARNING Area di notifica non disponibile: l'icona comparirà "
                        "quando sarà disponibile"))
            ++no_tray;
    }
    EXPECT_EQ(closing, 2);
    EXPECT_EQ(no_tray, 2);
    EXPECT_GE(lines, 2);
}

TEST(Agent, ASecondStartOnTheSameDataFolderLeavesAndTheFirstRunsOn) {
    TempDir home;
    const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                                 {"QT_QPA_PLATFORM", "offscreen"}};
    Child first(KC_AGENT_EXE, env, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(first.started());
    const auto log = home.path() / "KestruneConnect" / "connect.log";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (read_file(log).find("Nessuno schermo") == std::string::npos &&
           read_file(log).find("Area di notifica") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);

    Child second(KC_AGENT_EXE, env, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(second.started());
    const auto status = second.wait_for(15s);  // it waits a few seconds for a hand-over
    ASSERT_TRUE(status) << "the second start did not leave";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(read_file(log).find("è già in esecuzione per"), std::string::npos);
    EXPECT_FALSE(first.wait_for(0ms)) << "the first agent ended";

    // Once the first has ended, a new start is the agent again.
    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait_for(10s));
    Child third(KC_AGENT_EXE, env, {"DISPLAY", "WAYLAND_DISPLAY"});
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(third.wait_for(0ms)) << "a start after the first had ended left too";
    third.signal(SIGTERM);
    EXPECT_TRUE(third.wait_for(10s));
}

namespace {

bool wait_for_log(const std::filesystem::path& log, const std::string& text,
                  std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (read_file(log).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

TEST(Agent, ResumesTheStoredSignInAtStartUp) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "no D-Bus session: run through scripts/isolated.sh";
    kc::standins::CloudStandIn cloud;
    cloud.accept_refresh_token("rt-stored", "op@kestrune.it");

    struct Case {
        const char* token;
        bool resumed;
    };
    for (const Case c : {Case{"rt-stored", true}, Case{"rt-revoked", false}}) {
        TempDir home;
        const auto folder = home.path() / "KestruneConnect";
        std::filesystem::create_directories(folder);
        kc::test::write_file(folder / "config.json",
                             R"({"api_base": ")" + cloud.base_url() + R"(/"})");
        auto vault = kc::session::platform_vault(folder);
        vault->save_refresh_token(c.token);

        const auto refreshes_before = cloud.requests_to("/api/auth/refresh-device").size();
        Child agent(KC_AGENT_EXE,
                    {{"HOME", home.path().string()}, {"QT_QPA_PLATFORM", "offscreen"}});
        ASSERT_TRUE(agent.started());
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (cloud.requests_to("/api/auth/refresh-device").size() == refreshes_before &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (c.resumed) {
            EXPECT_TRUE(wait_for_log(folder / "connect.log",
                                     "connect INFO Sessione ripresa: op@kestrune.it", 20s));
            // The node starts at the first tick and opens its relay link.
            ASSERT_TRUE(cloud.wait_relay_messages(0, 2, 10s));
            const auto link = cloud.relay(0);
            EXPECT_EQ(
                link.received[0].data,
                R"({"type": "runtimeInfo", "projectId": null, "projectName": null, "runtimeVersion": null})");
            EXPECT_EQ(link.received[1].data, R"({"type": "detectedDevices", "devices": []})");
            EXPECT_TRUE(wait_for_log(folder / "connect.log",
                                     "connect.bridge INFO Nodo macchina avviato", 5s));
            EXPECT_TRUE(wait_for_log(folder / "connect.log",
                                     "connect.bridge INFO Relay cloud connesso (nodo ", 5s));
        }
        std::this_thread::sleep_for(300ms);
        agent.signal(SIGTERM);
        auto status = agent.wait_for(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        // The resumed token stays stored; a token the service refused is deleted.
        EXPECT_EQ(vault->load_refresh_token().has_value(), c.resumed) << c.token;
        EXPECT_EQ(read_file(folder / "connect.log").find("Sessione ripresa") != std::string::npos,
                  c.resumed);
        const std::string config_text = read_file(folder / "config.json");
        if (c.resumed) {
            // The first node generated the node id and wrote the whole merged record.
            auto saved = kc::config::load_from(folder / "config.json");
            const std::string id(saved.at("machine_node_id").as_string());
            EXPECT_EQ(id.size(), 36u);
            EXPECT_EQ(std::string(saved.at("api_base").as_string()), cloud.base_url() + "/");
            EXPECT_NE(config_text.find("\"scan_ports\": [\n    8000,"), std::string::npos);
            EXPECT_NE(cloud.relay(0).request.target.find("node_id=" + id + "&"), std::string::npos);
        } else {
            // A start that signs nothing in never writes the configuration.
            EXPECT_EQ(config_text, R"({"api_base": ")" + cloud.base_url() + R"(/"})");
        }
        vault->clear_refresh_token();
    }
    const auto refreshes = cloud.requests_to("/api/auth/refresh-device");
    ASSERT_EQ(refreshes.size(), 2u);
    EXPECT_EQ(refreshes[0].body, R"({"refresh_token": "rt-stored"})");
    EXPECT_EQ(refreshes[0].target, "/api/auth/refresh-device");
}

TEST(Agent, QuitsAtOnceWhileTheServiceNameHangsInTheNameServer) {
    // The service's name server has gone quiet: the release check and the sign-in's resume at
    // start-up both wait on its lookup (20 s here) when the quit comes.
    kc::test::SilentNameServer dns;
    TempDir home;
    const auto folder = home.path() / "KestruneConnect";
    std::filesystem::create_directories(folder);
    kc::test::write_file(folder / "config.json",
                         R"({"api_base": "https://kc-quiet-service.test/"})");
    kc::session::platform_vault(folder)->save_refresh_token("rt-quiet");
    Child agent(KC_AGENT_EXE,
                {{"HOME", home.path().string()},
                 {"QT_QPA_PLATFORM", "offscreen"},
                 {"RES_OPTIONS", "timeout:20 attempts:1"}},
                {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(wait_for_log(folder / "connect.log", "Kestrune Connect ", 20s));
    std::this_thread::sleep_for(1500ms);
    const auto t0 = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    const auto status = agent.wait_for(15s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(status) << "the agent did not end";
    EXPECT_TRUE(WIFEXITED(*status));
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the signal\n";
    EXPECT_LT(took, 4s);
}

TEST(Agent, BridgesTheRuntimeAndTheRelayEndToEnd) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "no D-Bus session: run through scripts/isolated.sh";
    kc::standins::CloudStandIn cloud;
    cloud.accept_refresh_token("rt-e2e", "op@kestrune.it");
    kc::standins::RuntimeStandIn runtime;

    TempDir home;
    const auto folder = home.path() / "KestruneConnect";
    std::filesystem::create_directories(folder);
    kc::test::write_file(folder / "config.json", R"({"api_base": ")" + cloud.base_url() +
                                                     R"(", "scan_ports": [)" +
                                                     std::to_string(runtime.port()) + "]}");
    auto vault = kc::session::platform_vault(folder);
    vault->save_refresh_token("rt-e2e");

    Child agent(KC_AGENT_EXE, {{"HOME", home.path().string()}, {"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(cloud.wait_relay_count(1, 20s));
    ASSERT_TRUE(runtime.wait_live(1, 20s));
    const std::string info =
        R"({"type": "runtimeInfo", "projectId": "p1", "projectName": "Linea 1", "runtimeVersion": "3.2.1"})";
    auto has = [&](const std::string& text) {
        for (const auto& m : cloud.relay(0).received)
            if (m.data == text) return true;
        return false;
    };
    auto wait_has = [&](const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!has(text) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        return has(text);
    };
    ASSERT_TRUE(wait_has(info));

    runtime.send_frame(
        R"({"type": "tags", "values": {"Linea1.Temp": 21.5, "Linea1.Marcia": true}})");
    runtime.send_frame(R"({"type": "tags", "values": {"Linea1.Temp": 22.0}})");
    runtime.send_frame(R"({"type": "alarms", "active": [{"id": "A1", "text": "Livello alto"}]})");
    runtime.send_frame(R"({"type": "drivers", "status": [{"name": "S7", "connected": true}]})");
    ASSERT_TRUE(wait_has(R"({"type": "drivers", "status": [{"name": "S7", "connected": true}]})"));

    cloud.relay_send(0, R"({"type": "viewerJoined", "_vid": "viewer-1"})");
    EXPECT_TRUE(wait_has(
        R"({"type": "project", "project": {"id": "p1", "name": "Linea 1"}, "_vid": "viewer-1"})"));
    EXPECT_TRUE(wait_has(
        R"({"type": "tags", "values": {"Linea1.Temp": 22.0, "Linea1.Marcia": true}, "_vid": "viewer-1"})"));
    EXPECT_TRUE(wait_has(
        R"({"type": "alarms", "active": [{"id": "A1", "text": "Livello alto"}], "_vid": "viewer-1"})"));
    EXPECT_TRUE(wait_has(
        R"({"type": "drivers", "status": [{"name": "S7", "connected": true}], "_vid": "viewer-1"})"));

    cloud.relay_send(
        0, "{\"type\":\"write\",\"tag\":\"Linea1.Set\",\"value\":1.0,\"by\":\"Jos\xc3\xa8\"}");
    ASSERT_TRUE(runtime.wait_received(1, 10s));
    EXPECT_EQ(runtime.received()[0].data,
              R"({"type": "write", "tag": "Linea1.Set", "value": 1.0, "by": "Jos\u00e8"})");
    EXPECT_TRUE(runtime.received()[0].text);

    agent.signal(SIGTERM);
    auto status = agent.wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    vault->clear_refresh_token();
    const std::string log = read_file(folder / "connect.log");
    EXPECT_NE(log.find("connect.bridge INFO Runtime locale connesso (127.0.0.1:" +
                       std::to_string(runtime.port()) + ")"),
              std::string::npos);
}

TEST(Agent, WithHttpsProxySetItSignsInLinksAndBridgesThroughTheProxyOnly) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "no D-Bus session: run through scripts/isolated.sh";
    kc::test::TinyProxy proxy({.user = "mario", .password = "segreto"});
    kc::standins::CloudStandIn cloud({.tls = kc::test::server_tls()});
    cloud.accept_refresh_token("rt-proxy", "op@kestrune.it");
    kc::standins::RuntimeStandIn runtime;

    // The agent trusts the root list beside its executable: a copy of it, beside the test CA.
    TempDir install;
    const auto exe = install.path() / "kestrune-connect";
    std::filesystem::copy_file(KC_AGENT_EXE, exe);
    std::filesystem::copy_file(kc::test::ca_file(), install.path() / "cacert.pem");
    kc::test::AgentHome home(cloud.base_url(), runtime.port(), "rt-proxy");
    const auto& folder = home.folder;

    Child agent(exe.string(),
                {{"HOME", home.home.path().string()},
                 {"QT_QPA_PLATFORM", "offscreen"},
                 {"HTTPS_PROXY", proxy.url_with("mario:segreto")}},
                {"HTTP_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"});
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(cloud.wait_relay_count(1, 20s));
    ASSERT_TRUE(runtime.wait_live(1, 20s));
    // The agent's first message on the relay (runtimeInfo) says its side of the link is open:
    // only from then on are frames passed up.
    ASSERT_TRUE(cloud.wait_relay_messages(0, 1, 20s));
    const std::string frame = R"({"type": "tags", "values": {"Linea1.Temp": 21.5}})";
    runtime.send_frame(frame);
    // On any relay link: under load a first link may have been replaced by the time it is sent.
    auto has = [&] {
        for (std::size_t i = 0; i < cloud.relay_count(); ++i)
            for (const auto& m : cloud.relay(i).received)
                if (m.data == frame) return true;
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!has() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(has()) << read_file(folder / "connect.log");

    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.wait_for(10s).has_value());

    // The refresh and the relay went through tunnels to the service; the runtime never did.
    const std::string cloud_at = "127.0.0.1:" + std::to_string(cloud.port());
    EXPECT_GE(proxy.requests_naming("CONNECT " + cloud_at), 2u) << proxy.log();
    EXPECT_EQ(proxy.requests_naming(":" + std::to_string(runtime.port())), 0u);
    EXPECT_EQ(proxy.requests_naming(":" + std::to_string(cloud.port())),
              proxy.requests_naming("CONNECT " + cloud_at));
    EXPECT_FALSE(cloud.requests_to("/api/auth/refresh-device").empty());
    const std::string log = read_file(folder / "connect.log");
    EXPECT_NE(log.find("Proxy: https " + proxy.url() + ", http diretto (da HTTPS_PROXY)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("segreto"), std::string::npos);
}

// --status as a watchdog sees it: 2 before the agent runs and after it ends, 0 with both links
// up (the relay link within moments of start, since a resumed session wakes the manager), 1
// within two seconds of the relay going away. The journal shows a remote write.
TEST(Agent, StatusFollowsTheLinksAndTheJournalKeepsRemoteCommands) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "no D-Bus session: run through scripts/isolated.sh";
    kc::standins::CloudStandIn cloud;
    cloud.accept_refresh_token("rt-status", "op@kestrune.it");
    kc::standins::RuntimeStandIn runtime;
    kc::test::AgentHome home(cloud.base_url(), runtime.port(), "rt-status");
    const std::map<std::string, std::string> env = {{"HOME", home.home.path().string()},
                                                    {"QT_QPA_PLATFORM", "offscreen"}};
    auto status = [&](bool json = false) {
        std::vector<std::string> args = {KC_AGENT_EXE, "--status"};
        if (json) args.push_back("--json");
        return kc::test::run_capture(args, env, 10s);
    };
    auto wait_status = [&](int code, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto out = status();
            if (out.status && WEXITSTATUS(*out.status) == code) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(100ms);
        }
    };
    {
        const auto before = status();
        ASSERT_TRUE(before.status.has_value());
        EXPECT_EQ(WEXITSTATUS(*before.status), 2) << before.text;
        EXPECT_NE(before.text.find("non è in esecuzione"), std::string::npos) << before.text;
    }

    const auto t0 = std::chrono::steady_clock::now();
    Child agent(KC_AGENT_EXE, env);
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(cloud.wait_relay_count(1, 20s));
    const auto to_relay = std::chrono::steady_clock::now() - t0;
    std::printf("stored sign-in to relay link: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(to_relay).count()));
    EXPECT_LT(to_relay, 1500ms);
    ASSERT_TRUE(runtime.wait_live(1, 20s));
    ASSERT_TRUE(wait_status(0, 10s)) << status().text;
    const auto up = status(true);
    EXPECT_NE(up.text.find(R"("running": true)"), std::string::npos) << up.text;
    EXPECT_NE(up.text.find("op@kestrune.it"), std::string::npos) << up.text;

    cloud.relay_send(0, R"({"type": "write", "tag": "Linea1.Set", "value": 2, "_vid": "v-1"})");
    ASSERT_TRUE(runtime.wait_received(1, 10s));

    // The relay goes and stays away: the watchdog sees it within two seconds.
    cloud.relay_refuse(503);
    const auto dropped = std::chrono::steady_clock::now();
    cloud.relay_drop(0);
    EXPECT_TRUE(wait_status(1, 2s)) << status().text;
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 2500ms);
    EXPECT_NE(status().text.find("Relay cloud: non collegato"), std::string::npos);

    agent.signal(SIGTERM);
    const auto ended = agent.wait_for(10s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(WEXITSTATUS(*ended), 0);
    EXPECT_TRUE(wait_status(2, 1s));

    const std::string journal = read_file(home.folder / "audit.log");
    EXPECT_NE(journal.find(R"("type": "write", "viewer": "v-1")"), std::string::npos) << journal;
    EXPECT_NE(journal.find(R"("runtime": "sent")"), std::string::npos) << journal;
}

// --diagnose, the agent not running: every check ok against a healthy service and runtime;
// against a service whose certificate the bundled roots do not know, the TLS line names the
// certificate's issuer and the exit status says a check failed. Never a secret in the output.
TEST(Agent, DiagnoseNamesWhatFailsAndPassesWhenAllIsWell) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "no D-Bus session: run through scripts/isolated.sh";
    kc::standins::RuntimeStandIn runtime;
    struct Case {
        bool tls;
        int code;
        std::vector<std::string> shown;
        bool no_bus = false;  // no Secret Service, and the token file's place is taken
    };
    const Case cases[] = {
        {false,
         0,
         {"configurazione             ok",
          "archivio segreti           ok: Secret Service: sessione salvata presente",
          "connessione TCP            ok", "runtime locale             ok",
          "comandi remoti             ok: consentiti (predefinito)",
          "Tutti i controlli sono riusciti."}},
        {true, 1, {"TLS                        ERRORE", "emittente /CN=Kestrune Test CA"}},
        {false,
         1,
         {"archivio segreti           ERRORE: nessun Secret Service nella sessione, file ",
          "refresh_token: non è un file di sessione"},
         true},
    };
    for (const auto& c : cases) {
        kc::standins::CloudStandIn cloud(
            {.tls = c.tls ? std::optional(kc::test::server_tls()) : std::nullopt});
        kc::test::AgentHome home(cloud.base_url(), runtime.port(), "rt-never-shown");
        std::map<std::string, std::string> env{{"HOME", home.home.path().string()},
                                               {"QT_QPA_PLATFORM", "offscreen"}};
        if (c.no_bus) {
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/kestrune-bus";
            std::filesystem::create_directories(home.home.path() / "KestruneConnect" /
                                                kc::session::TOKEN_FILE);
        }
        const auto t0 = std::chrono::steady_clock::now();
        const auto out = kc::test::run_capture({KC_AGENT_EXE, "--diagnose"}, env, 40s);
        const auto took = std::chrono::steady_clock::now() - t0;
        std::printf("--diagnose (%s) took %lld ms\n", c.tls ? "TLS" : "plain",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        ASSERT_TRUE(out.status.has_value()) << out.text;
        EXPECT_EQ(WEXITSTATUS(*out.status), c.code) << out.text;
        EXPECT_LT(took, 30s);
        for (const auto& s : c.shown)
            EXPECT_NE(out.text.find(s), std::string::npos) << s << "\n" << out.text;
        EXPECT_EQ(out.text.find("rt-never-shown"), std::string::npos) << out.text;
    }
}

// The command line: the usage and the version on standard output with exit 0; a typo or an
// unknown option names itself on standard error with the usage, exits 2 and starts nothing.
TEST(Agent, TheCommandLineKnowsItsFormsAndStartsNothingForOthers) {
    TempDir home;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string shown;  // in the output
    };
    const Case cases[] = {
        {{"--help"}, 0, "--status [--json]"},
        {{"-h"}, 0, "--diagnose"},
        {{"--version"}, 0, "Kestrune Connect 1.0.5"},
        {{"--status", "--jsn"}, 2, "opzione non riconosciuta: --jsn"},
        {{"--bogus"}, 2, "opzione non riconosciuta: --bogus"},
        {{"--diagnose", "now"}, 2, "opzione non riconosciuta: now"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {KC_AGENT_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto out = kc::test::run_capture(argv, {{"HOME", home.path().string()}}, 20s);
        ASSERT_TRUE(out.status.has_value()) << c.args[0];
        EXPECT_EQ(WEXITSTATUS(*out.status), c.code) << c.args[0] << ": " << out.text;
        EXPECT_NE(out.text.find(c.shown), std::string::npos) << out.text;
        if (c.code == 2) {
            EXPECT_NE(out.text.find("Uso: kestrune-connect"), std::string::npos);
        }
    }
    // Nothing was started: not even the data folder exists.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "KestruneConnect"));
}

namespace {

// A headless gateway's home: a data folder whose config.json names the stand-in cloud, and the
// environment of a terminal there, with no Secret Service to reach.
struct GatewayHome {
    explicit GatewayHome(const std::string& api_base) : folder(home.path() / "KestruneConnect") {
        std::filesystem::create_directories(folder);
        kc::test::write_file(folder / "config.json", R"({"api_base": ")" + api_base + "\"}");
        env = {{"HOME", home.path().string()},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrune-bus"}};
    }
    TempDir home;
    std::filesystem::path folder;
    std::map<std::string, std::string> env;
};

}  // namespace

// A gateway with no screen: signed in from a terminal (the password never shown), refused with
// the login window's words, and with a second factor; the session goes to the data folder's file
// where no Secret Service answers.
TEST(Agent, SignsInFromATerminalWithTheLoginWindowsRules) {
    kc::standins::CloudStandIn cloud;
    cloud.add_account("op@kestrune.it", {"pw-terminale", std::nullopt});
    cloud.add_account("mfa@kestrune.it", {"pw-due", "654321"});
    const GatewayHome gateway(cloud.base_url());
    const auto& folder = gateway.folder;
    const auto& env = gateway.env;
    const auto token_file = folder / kc::session::TOKEN_FILE;

    const auto refused = on_terminal({KC_AGENT_EXE, "--login"}, env,
                                     {{"Email: ", "op@kestrune.it"}, {"Password: ", "sbagliata"}});
    ASSERT_TRUE(refused.status && WIFEXITED(*refused.status)) << refused.screen;
    EXPECT_EQ(WEXITSTATUS(*refused.status), 1) << refused.screen;
    EXPECT_NE(refused.screen.find("Accesso rifiutato: "), std::string::npos) << refused.screen;
    EXPECT_EQ(refused.screen.find("sbagliata"), std::string::npos) << "the password was shown";
    EXPECT_FALSE(std::filesystem::exists(token_file));

    const auto plain = on_terminal({KC_AGENT_EXE, "--login"}, env,
                                   {{"Email: ", "op@kestrune.it"}, {"Password: ", "pw-terminale"}});
    ASSERT_TRUE(plain.status && WIFEXITED(*plain.status)) << plain.screen;
    EXPECT_EQ(WEXITSTATUS(*plain.status), 0) << plain.screen;
    EXPECT_NE(plain.screen.find("op@kestrune.it"), std::string::npos);  // echoed as typed
    EXPECT_EQ(plain.screen.find("pw-terminale"), std::string::npos) << "the password was shown";
    EXPECT_NE(plain.screen.find("Accesso eseguito: op@kestrune.it"), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(token_file));
    EXPECT_EQ(std::filesystem::status(token_file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(cloud.refresh_tokens().count(read_file(token_file)), 1u);

    const auto mfa = on_terminal(
        {KC_AGENT_EXE, "--login"}, env,
        {{"Email: ", "mfa@kestrune.it"}, {"Password: ", "pw-due"}, {"Codice: ", "654321"}});
    ASSERT_TRUE(mfa.status && WIFEXITED(*mfa.status)) << mfa.screen;
    EXPECT_EQ(WEXITSTATUS(*mfa.status), 0) << mfa.screen;
    EXPECT_NE(mfa.screen.find("Inserisci il codice a 6 cifre"), std::string::npos) << mfa.screen;
    EXPECT_EQ(cloud.refresh_tokens().at(read_file(token_file)), "mfa@kestrune.it");

    const auto out = on_terminal({KC_AGENT_EXE, "--logout"}, env, {});
    ASSERT_TRUE(out.status);
    EXPECT_EQ(WEXITSTATUS(*out.status), 0) << out.screen;
    EXPECT_FALSE(std::filesystem::exists(token_file));
}

// The agent as systemd runs it: ready once its node runs, its status line, the watchdog fed at
// half its interval, levels for the journal, no self-update, a terminal sign-in taken up while it
// runs and a logout that drops the session, and stopping at the end.
TEST(Agent, AsASystemServiceItTellsSystemdAndFollowsTheTerminal) {
    kc::standins::CloudStandIn cloud;
    cloud.add_account("op@kestrune.it", {"pw-servizio", std::nullopt});
    cloud.add_account("altro@kestrune.it", {"pw-altro", std::nullopt});
    TempDir sockets;
    const GatewayHome gateway(cloud.base_url());
    const auto& folder = gateway.folder;
    const auto& terminal_env = gateway.env;
    const auto first = on_terminal({KC_AGENT_EXE, "--login"}, terminal_env,
                                   {{"Email: ", "op@kestrune.it"}, {"Password: ", "pw-servizio"}});
    ASSERT_TRUE(first.status && WIFEXITED(*first.status) && WEXITSTATUS(*first.status) == 0)
        << first.screen;

    // systemd's notify socket, played here.
    const auto socket_path = sockets.path() / "notify";
    kc::test::NotifySocket notify(socket_path);
    ASSERT_TRUE(notify.bound());
    kc::test::NotifySocket::Heard told;
    const auto hear = [&](std::chrono::milliseconds span) {
        for (auto& t : notify.hear(span)) told.push_back(std::move(t));
    };
    const auto count = [&](const std::string& prefix) {
        return std::count_if(told.begin(), told.end(),
                             [&](const auto& t) { return t.second.starts_with(prefix); });
    };

    auto env = terminal_env;
    env["NOTIFY_SOCKET"] = socket_path.string();
    env["WATCHDOG_USEC"] = "2000000";
    env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
    env["JOURNAL_STREAM"] = "8:12345";
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, err[1], 2);
    posix_spawn_file_actions_addclose(&files, err[0]);
    Child agent({KC_AGENT_EXE}, env, {"DISPLAY", "WAYLAND_DISPLAY"}, &files);
    posix_spawn_file_actions_destroy(&files);
    ::close(err[1]);
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(cloud.wait_relay_count(1, 20s)) << "the terminal's session was not resumed";
    hear(3500ms);
    EXPECT_EQ(count("READY=1"), 1);
    EXPECT_GE(count("WATCHDOG=1"), 3) << "fed at half of 2 s";
    EXPECT_GE(count("STATUS=Relay collegato"), 1);
    const auto log = folder / "connect.log";
    EXPECT_NE(read_file(log).find("In esecuzione come servizio di sistema"), std::string::npos);

    // Another account signed in from the terminal while the service runs: taken up.
    const auto second = on_terminal({KC_AGENT_EXE, "--login"}, terminal_env,
                                    {{"Email: ", "altro@kestrune.it"}, {"Password: ", "pw-altro"}});
    ASSERT_TRUE(second.status && WIFEXITED(*second.status) && WEXITSTATUS(*second.status) == 0)
        << second.screen;
    EXPECT_NE(second.screen.find("Accesso eseguito: altro@kestrune.it"), std::string::npos)
        << second.screen;
    EXPECT_EQ(cloud.refresh_tokens().at(read_file(folder / kc::session::TOKEN_FILE)),
              "altro@kestrune.it")
        << second.screen;
    EXPECT_TRUE(wait_for_log(log, "Sessione ripresa: altro@kestrune.it", 20s)) << read_file(log);
    EXPECT_TRUE(cloud.wait_relay_count(2, 20s));
    // And a logout from the terminal drops it.
    const auto out = on_terminal({KC_AGENT_EXE, "--logout"}, terminal_env, {});
    ASSERT_TRUE(out.status && WIFEXITED(*out.status) && WEXITSTATUS(*out.status) == 0);
    const auto all_closed = [&] {
        for (std::size_t i = 0; i < cloud.relay_count(); ++i)
            if (!cloud.wait_relay_closed(i, 0ms)) return false;
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!all_closed() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(all_closed()) << cloud.relay_count() << " links\n" << read_file(log);
    hear(6s);
    EXPECT_GE(count("STATUS=Nessun accesso"), 1);

    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.wait_for(10s));
    hear(200ms);
    EXPECT_EQ(count("STOPPING=1"), 1);
    // What systemd would have heard, for the record.
    std::map<std::string, int> heard;
    for (const auto& t : told) ++heard[t.second];
    for (const auto& [text, n] : heard) std::cout << "notify: " << n << " × " << text << "\n";
    std::string stderr_text;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) stderr_text.append(buf, n);
    ::close(err[0]);
    // Each line leads with its syslog priority, so the journal keeps its level.
    EXPECT_NE(stderr_text.find("<6>"), std::string::npos) << stderr_text;
    EXPECT_NE(stderr_text.find(" connect INFO Kestrune Connect "), std::string::npos);
}
