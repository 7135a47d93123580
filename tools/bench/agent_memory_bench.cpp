// The agent's own memory as a user's PC sees it: the real program, signed in from a stored
// session, with its tray and both links up against the stand-ins. Prints its own memory (the
// anonymous pages; PSS and RSS beside them) 20 s and 60 s after start, the start-up peak, the
// same after big frames have passed through, and with --watch MINUTES once a minute after
// that; judges nothing. Run it with a
// display (xvfb-run) for the figures with the GUI:
//
//   ./scripts/isolated.sh xvfb-run -a -s "-screen 0 1280x800x24"
//       build/bin/agent_memory_bench build/bin/kestrune-connect   (one command)
//
// AGENT may also be a wrapper script that starts the agent under heaptrack.
//
// With --idle instead: its idle cost, 20 s after both links are up, over 60 s with nothing
// happening: wake-ups a second (every thread's context switches) and the share of one core,
// each thread's own below. The per-thread counts miss threads that start and end within the
// window (a name lookup's); a kernel counter that follows every thread the agent's threads
// start gives the whole figure beside them, where the kernel allows it.
#include "session/token_store.h"
#include "standins/cloud_standin.h"
#include "standins/runtime_standin.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <iterator>
#include <thread>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

// The agent itself when AGENT is a wrapper: the newest process whose program is the agent's.
pid_t agent_pid(pid_t started) {
    for (int i = 0; i < 50; ++i) {
        std::ifstream exe_link;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
            if (!ec && exe.filename() == "kestrune-connect") return std::stoi(name);
        }
        std::this_thread::sleep_for(100ms);
    }
    return started;
}

// Where the resident set is: the largest holders among the mappings, by name (anonymous
// mappings together, libraries each).
void print_holders(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> by_name;
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            std::istringstream f(line);
            std::string range, perms, offset, dev, inode;
            f >> range >> perms >> offset >> dev >> inode;
            name.clear();  // a mapping without a name leaves the stream with nothing to read
            std::getline(f >> std::ws, name);
            if (name.empty()) name = "[anonymous]";
            if (auto slash = name.rfind('/'); slash != std::string::npos)
                name = name.substr(slash + 1);
        } else if (line.rfind("Rss:", 0) == 0) {
            by_name[name] += std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    std::vector<std::pair<long, std::string>> top;
    for (const auto& [n, kib] : by_name) top.emplace_back(kib, n);
    std::sort(top.rbegin(), top.rend());
    for (std::size_t i = 0; i < top.size() && i < 12; ++i)
        std::printf("    %8.1f MiB  %s\n", top[i].first / 1024.0, top[i].second.c_str());
}

// The resident set split: pages shared with other programs (library code) against the
// process's own.
void print_rollup(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::map<std::string, long> kib;
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && line.find("kB") != std::string::npos)
            kib[line.substr(0, colon)] = std::strtol(line.c_str() + colon + 1, nullptr, 10);
    }
    std::printf(
        "    of it: shared %.1f MiB (clean %.1f), private %.1f MiB (dirty %.1f); PSS %.1f "
        "MiB\n",
        (kib["Shared_Clean"] + kib["Shared_Dirty"]) / 1024.0, kib["Shared_Clean"] / 1024.0,
        (kib["Private_Clean"] + kib["Private_Dirty"]) / 1024.0, kib["Private_Dirty"] / 1024.0,
        kib["Pss"] / 1024.0);
}

// The agent's own memory first: its anonymous pages (heap, stacks, buffers: what the machine
// would have to find room for), then PSS and RSS, which also count pages of loaded files.
struct Own {
    long anonymous = 0, pss = 0, rss = 0;  // KiB
};
Own own(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Own o;
    std::string line;
    while (std::getline(in, line)) {
        const auto value = [&] {
            return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        };
        if (line.starts_with("Anonymous:")) o.anonymous = value();
        if (line.starts_with("Pss:")) o.pss = value();
        if (line.starts_with("Rss:")) o.rss = value();
    }
    return o;
}
std::string shown(const Own& o) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "anonymous %.1f MiB (PSS %.1f MiB, RSS %.1f MiB)",
                  o.anonymous / 1024.0, o.pss / 1024.0, o.rss / 1024.0);
    return buf;
}

// Every thread's context switches so far, by thread name, and the process's CPU time (s).
struct Activity {
    std::map<std::string, long> switches;  // name (with its id) -> switches
    long total = 0;
    double cpu = 0;
};
Activity activity(pid_t pid) {
    Activity a;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        name += " (" + t.path().filename().string() + ")";
        std::ifstream st(t.path() / "status");
        long n = 0;
        for (std::string line; std::getline(st, line);)
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                n += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        a.switches[name] = n;
        a.total += n;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 > text.size()) return a;  // it has ended
    std::istringstream f(text.substr(name_end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; f >> field; ++i) {  // fields 14 and 15: user and system ticks
        if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
        if (i == 15) {
            stime = std::strtol(field.c_str(), nullptr, 10);
            break;
        }
    }
    a.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return a;
}

// Context switches of every thread of `pid` from now on, those its threads start included
// (one inherited software counter per thread there is now); empty where the kernel refuses.
class AllSwitches {
  public:
    explicit AllSwitches(pid_t pid) {
        std::error_code ec;
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
            perf_event_attr attr{};
            attr.size = sizeof attr;
            attr.type = PERF_TYPE_SOFTWARE;
            attr.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
            attr.inherit = 1;
            const pid_t tid = std::atoi(t.path().filename().c_str());
            const long fd = syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0);
            if (fd < 0) {
                close_all();
                return;
            }
            _fds.push_back(static_cast<int>(fd));
        }
    }
    ~AllSwitches() { close_all(); }
    std::optional<long> count() const {
        if (_fds.empty()) return std::nullopt;
        long total = 0;
        for (int fd : _fds) {
            long long n = 0;
            if (read(fd, &n, sizeof n) != sizeof n) return std::nullopt;
            total += static_cast<long>(n);
        }
        return total;
    }

  private:
    void close_all() {
        for (int fd : _fds) close(fd);
        _fds.clear();
    }
    std::vector<int> _fds;
};

void print_idle(pid_t pid, std::chrono::seconds span) {
    const Activity before = activity(pid);
    const AllSwitches all(pid);
    std::this_thread::sleep_for(span);
    const auto all_count = all.count();
    const Activity after = activity(pid);
    const double secs = static_cast<double>(span.count());
    std::printf("idle over %lld s: %.2f wake-ups/s, %.3f %% of a core\n",
                static_cast<long long>(span.count()), (after.total - before.total) / secs,
                100.0 * (after.cpu - before.cpu) / secs);
    if (all_count)
        std::printf("    %.2f wake-ups/s counting the threads that started and ended meanwhile\n",
                    static_cast<double>(*all_count) / secs);
    else
        std::printf(
            "    (no kernel counter here: threads that started and ended meanwhile are "
            "not counted)\n");
    for (const auto& [name, n] : after.switches) {
        const auto was = before.switches.find(name);
        const long d = n - (was == before.switches.end() ? 0 : was->second);
        if (d > 0) std::printf("    %6.2f/s  %s\n", d / secs, name.c_str());
    }
}

std::string trend_frame(std::size_t size) {
    std::string f = R"({"type": "trend", "values": [)";
    while (f.size() + 16 < size) f += "12345.678, ";
    f += "0]}";
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int watch_minutes = 0;
    if (argc == 4 && std::strcmp(argv[2], "--watch") == 0) watch_minutes = std::atoi(argv[3]);
    const bool idle_only = argc == 3 && std::strcmp(argv[2], "--idle") == 0;
    if (argc != 2 && watch_minutes <= 0 && !idle_only) {
        std::fprintf(stderr, "usage: agent_memory_bench AGENT [--watch MINUTES | --idle]\n");
        return 2;
    }
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        std::fprintf(stderr, "no D-Bus session: run through scripts/isolated.sh\n");
        return 2;
    }
    const bool display = std::getenv("DISPLAY") != nullptr;
    kc::standins::CloudStandIn cloud;
    cloud.accept_refresh_token("rt-memory", "op@kestrune.it");
    kc::standins::RuntimeStandIn runtime;

    kc::test::TempDir home;
    const auto folder = home.path() / "KestruneConnect";
    std::filesystem::create_directories(folder);
    kc::test::write_file(folder / "config.json", R"({"api_base": ")" + cloud.base_url() +
                                                     R"(", "scan_ports": [)" +
                                                     std::to_string(runtime.port()) + "]}");
    auto vault = kc::session::platform_vault(folder);
    vault->save_refresh_token("rt-memory");

    std::map<std::string, std::string> env{{"HOME", home.path().string()}};
    if (!display) env["QT_QPA_PLATFORM"] = "offscreen";
    const auto started = Clock::now();
    kc::test::Child agent(argv[1], env);
    if (!agent.started() || !cloud.wait_relay_count(1, 60s) || !runtime.wait_live(1, 60s)) {
        std::fprintf(stderr, "the agent did not link both sides\n");
        return 1;
    }
    const pid_t pid = agent_pid(agent.pid());
    std::printf("agent %d, %s, both links up after %.1f s\n", pid,
                display ? "on the X display" : "offscreen (no display)",
                std::chrono::duration<double>(Clock::now() - started).count());
    std::this_thread::sleep_until(started + 20s);
    if (idle_only) {
        print_idle(pid, 60s);
        agent.signal(SIGTERM);
        const auto status = agent.wait_for(10s);
        vault->clear_refresh_token();
        return status ? 0 : 1;
    }
    const long idle = own(pid).anonymous;
    std::printf("idle, 20 s after start: %s, start-up peak RSS %.1f MiB\n", shown(own(pid)).c_str(),
                status_kib(pid, "VmHWM:") / 1024.0);
    print_rollup(pid);
    print_holders(pid);
    // A minute on, after device probes, pings and a token check: the figure that lasts.
    std::this_thread::sleep_until(started + 60s);
    const long before_frames = own(pid).anonymous;
    std::printf("idle, 60 s after start: %s (anonymous %+.1f MiB against 20 s)\n",
                shown(own(pid)).c_str(), (before_frames - idle) / 1024.0);
    print_rollup(pid);

    // Big frames of a type that is not cached, so what stays is only what the agent keeps.
    for (int round = 1; round <= 3; ++round) {
        const std::size_t before = cloud.relay(0).received.size();
        runtime.send_frame(trend_frame(16u * 1024 * 1024 - 64));
        if (!cloud.wait_relay_messages(0, before + 1, 60s)) {
            std::fprintf(stderr, "the big frame did not reach the relay\n");
            return 1;
        }
        std::this_thread::sleep_for(3s);
        const long after = own(pid).anonymous;
        std::printf(
            "3 s after 16 MiB frame %d: %s (anonymous %+.1f MiB against just before the "
            "frames, %+.1f against 20 s), peak RSS %.1f MiB\n",
            round, shown(own(pid)).c_str(), (after - before_frames) / 1024.0,
            (after - idle) / 1024.0, status_kib(pid, "VmHWM:") / 1024.0);
    }
    print_rollup(pid);
    print_holders(pid);
    for (int minute = 1; minute <= watch_minutes; ++minute) {
        std::this_thread::sleep_for(60s);
        std::printf("%d min after the frames: %s\n", minute, shown(own(pid)).c_str());
    }
    if (watch_minutes > 0) print_rollup(pid);
    agent.signal(SIGTERM);
    const auto status = agent.wait_for(10s);
    vault->clear_refresh_token();
    return status ? 0 : 1;
}
