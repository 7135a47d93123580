// The demo script from a clean data folder, on a machine without a display: it starts the
// stand-ins and the agent, which signs itself in; values reach a viewer; one SIGINT to its
// process group (what Ctrl-C sends) ends every process it started and frees every port.
#include "json/wire.h"
#include "net/http_client.h"
#include "net/loop.h"
#include "net/websocket.h"
#include "standins/http_standin.h"
#include "support/on_loop.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>

using namespace std::chrono_literals;
using kc::test::TempDir;

namespace {

bool accepts(unsigned short port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Processes whose environment names `text` (the keyring daemon leaves the process group).
std::vector<pid_t> processes_with_env(const std::string& text) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0 || pid == ::getpid()) continue;
        const std::string env = kc::test::read_file("/proc/" + std::string(e->d_name) + "/environ");
        if (env.find(text) != std::string::npos) out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

// What is still in a process group: "pid command" lines.
std::string in_group(pid_t group) {
    std::string out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = kc::test::read_file("/proc/" + std::string(e->d_name) + "/stat");
        const auto close = stat.rfind(')');
        const bool zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
        if (::getpgid(pid) == group && !zombie)  // a zombie has ended; only its parent's wait is missing
            out += std::string(e->d_name) + " " +
                   kc::test::read_file("/proc/" + std::string(e->d_name) + "/comm");
    }
    ::closedir(proc);
    return out;
}

struct Script {
    pid_t pid = -1;
    int out = -1;
    std::string seen;

    Script(const std::map<std::string, std::string>& set, const std::vector<std::string>& unset) {
        std::vector<std::string> flat = kc::test::environment_with(set, unset);
        std::vector<char*> envp;
        for (auto& s : flat) envp.push_back(s.data());
        envp.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, fds[1], 1);
        posix_spawn_file_actions_addclose(&files, fds[0]);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, as a terminal job has
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        std::string exe = std::string(KC_SOURCE_DIR) + "/scripts/demo.sh";
        char* argv[] = {exe.data(), nullptr};
        if (posix_spawn(&pid, exe.c_str(), &files, &attr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        out = fds[0];
    }
    ~Script() {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            int st;
            ::waitpid(pid, &st, 0);
        }
        if (out >= 0) ::close(out);
    }

    // Reads the script's output until `pattern` matches it, or the limit. The groups come back
    // as copies: a match points into `seen`, which the next read may move.
    std::vector<std::string> wait_for(const std::regex& pattern, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::smatch m;
        while (!std::regex_search(seen, m, pattern) && std::chrono::steady_clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[4096];
                const ssize_t n = ::read(out, buf, sizeof buf);
                if (n <= 0) break;
                seen.append(buf, static_cast<std::size_t>(n));
            }
        }
        std::vector<std::string> groups;
        if (std::regex_search(seen, m, pattern))
            for (const auto& g : m) groups.push_back(g.str());
        return groups;
    }
};

}  // namespace

TEST(RunScript, StartsEverythingOnACleanFolderAndOneSigintEndsIt) {
    TempDir temp;
    const auto dir = temp.path() / "demo";  // does not exist yet
    const unsigned short cloud_port = kc::standins::free_port();
    unsigned short runtime_port = kc::standins::free_port();
    while (runtime_port == cloud_port) runtime_port = kc::standins::free_port();  // may repeat
    Script script({{"KC_DEMO_DIR", dir.string()},
                   {"KC_DEMO_CLOUD_PORT", std::to_string(cloud_port)},
                   {"KC_DEMO_RUNTIME_PORT", std::to_string(runtime_port)}},
                  {"DISPLAY", "WAYLAND_DISPLAY", "KC_DEMO_BUS"});
    ASSERT_GT(script.pid, 0);
    const auto viewer = script.wait_for(std::regex("Viewer: +(http://127\\.0\\.0\\.1:[0-9]+)/"), 60s);
    ASSERT_FALSE(viewer.empty()) << script.seen;
    EXPECT_EQ(viewer[1], "http://127.0.0.1:" + std::to_string(cloud_port));
    EXPECT_NE(script.seen.find("Nessuno schermo"), std::string::npos) << script.seen;
    const auto log_line = script.wait_for(std::regex("Log: +(\\S+connect\\.log)"), 5s);
    ASSERT_FALSE(log_line.empty()) << script.seen;
    EXPECT_EQ(log_line[1], (dir / "home" / "KestruneConnect" / "connect.log").string());

    // The page is served, and a viewer gets live tags: the agent signed in by itself.
    kc::net::HttpClient http(nullptr);
    const auto page = http.request({.url = viewer[1] + "/"});
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<title>Kestrune Connect"), std::string::npos);
    kc::net::BridgeLoop loop;
    loop.start();
    const std::string ws = "ws://127.0.0.1:" + std::to_string(cloud_port) + "/ws/viewer";
    const std::string tags = kc::test::on_loop(loop, [](std::string url) -> boost::asio::awaitable<std::string> {
        auto link = co_await kc::net::WsLink::open(url, {}, nullptr, {});
        const auto end = std::chrono::steady_clock::now() + 40s;
        std::string found;
        while (found.empty() && std::chrono::steady_clock::now() < end) {
            auto m = co_await link->read();
            auto v = kc::json::read_text(m.data);
            // (A snapshot taken before the runtime's first frame holds no tags yet.)
            if (v && v->is_object() && v->get_object().contains("values") &&
                m.data.find("Linea1.Contatore") != std::string::npos)
                found = m.data;
        }
        link->close_now();
        co_return found;
    }(ws));
    EXPECT_NE(tags.find("Linea1.Contatore"), std::string::npos) << tags;
    loop.stop();
    loop.join_for(5s);
    EXPECT_TRUE(accepts(cloud_port));
    EXPECT_TRUE(accepts(runtime_port));

    // Ctrl-C: the whole group gets SIGINT.
    ASSERT_EQ(::kill(-script.pid, SIGINT), 0);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        if (::waitpid(script.pid, &status, WNOHANG) == script.pid) ended = true;
        else std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ended) << script.seen;
    const pid_t group = script.pid;
    script.pid = -1;
    script.wait_for(std::regex("Demo chiusa"), 2s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << script.seen;
    EXPECT_NE(script.seen.find("Demo chiusa"), std::string::npos) << script.seen;

    // Nothing is left: no process of the group, no keyring daemon of the demo, no listener.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(in_group(group), "");
    // Every process the script started carries its environment, also one that left the group.
    EXPECT_TRUE(processes_with_env("KC_DEMO_DIR=" + dir.string()).empty());
    EXPECT_FALSE(accepts(cloud_port));
    EXPECT_FALSE(accepts(runtime_port));
    const std::string log = kc::test::read_file(dir / "home" / "KestruneConnect" / "connect.log");
    EXPECT_NE(log.find("Sessione ripresa: operatore@example.com"), std::string::npos) << log;
    EXPECT_NE(log.find("Kestrune Connect chiuso"), std::string::npos) << log;
}
