// The agent at work on local stand-ins: the cloud with its relay and a viewer page, a small
// plant behind the stand-in runtime, a simulated PLC, and the real agent pointed at them with
// a data folder of its own. Ctrl-C (SIGINT) or SIGTERM stops the agent, then everything else.
//
// kc_demo [--dir DIR] [--cloud-port N] [--runtime-port N] [--sign-in]
//     --sign-in stores a session the stand-in accepts, so the agent signs itself in (for a
//     machine without a display); otherwise the login window asks for a demo account.
// kc_demo --cloud URL [--dir DIR]
//     only the agent, against a real service, with the data folder under DIR.
#include "base/config.h"
#include "session/token_store.h"
#include "standins/cloud_standin.h"
#include "standins/plant.h"
#include "standins/runtime_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Args {
    fs::path dir = fs::path(KC_SOURCE_DIR) / "build" / "demo";
    unsigned short cloud_port = 8443;
    unsigned short runtime_port = 8000;
    bool sign_in = false;
    std::optional<std::string> cloud;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "kc_demo: %s\nuso: kc_demo [--dir DIR] [--cloud-port N] [--runtime-port N] "
                 "[--sign-in] | kc_demo --cloud URL [--dir DIR]\n",
                 why);
    std::exit(2);
}

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("manca il valore di " + arg).c_str());
            return argv[++i];
        };
        auto port = [&]() {
            const std::string v = value();
            const long n = std::strtol(v.c_str(), nullptr, 10);
            if (n < 0 || n > 65535 || v.find_first_not_of("0123456789") != std::string::npos)
                usage(("porta non valida: " + v).c_str());
            return static_cast<unsigned short>(n);
        };
        if (arg == "--dir") a.dir = fs::absolute(value());
        else if (arg == "--cloud-port") a.cloud_port = port();
        else if (arg == "--runtime-port") a.runtime_port = port();
        else if (arg == "--sign-in") a.sign_in = true;
        else if (arg == "--cloud") a.cloud = value();
        else usage(("opzione sconosciuta: " + arg).c_str());
    }
    return a;
}

// The agent's configuration in its own data folder; the node id of an earlier run is kept.
fs::path prepare_data_folder(const fs::path& home, const std::string& api_base,
                             std::optional<unsigned short> runtime_port) {
    const fs::path folder = home / "KestruneConnect";
    fs::create_directories(folder);
    kc::config::Record record = kc::config::load_from(folder / "config.json");
    record["api_base"] = api_base;
    if (runtime_port) record["scan_ports"] = boost::json::array{*runtime_port};
    kc::config::save_to(record, folder / "config.json");
    return folder;
}

// A device that accepts TCP connections and closes them: a PLC as the probes see one. Port 502
// (Modbus TCP, found by a LAN scan too) when this user may take it, else any free port.
class SimulatedPlc {
  public:
    SimulatedPlc() {
        for (unsigned short port : {static_cast<unsigned short>(502), static_cast<unsigned short>(0)}) {
            _fd = ::socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(_fd, 16) == 0) {
                socklen_t len = sizeof a;
                ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
                _port = ntohs(a.sin_port);
                break;
            }
            ::close(_fd);
            _fd = -1;
        }
        if (_fd >= 0) _thread = std::thread([this] { _serve(); });
    }
    ~SimulatedPlc() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        if (_fd >= 0) ::close(_fd);
    }
    unsigned short port() const { return _port; }

  private:
    void _serve() {
        while (!_stop) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                const int c = ::accept(_fd, nullptr, nullptr);
                if (c >= 0) ::close(c);
            }
        }
    }
    int _fd = -1;
    unsigned short _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

pid_t start_agent(const fs::path& home) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv(*e);
        const auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = home.string();
    std::vector<std::string> flat;
    for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = KC_AGENT_EXE;
    char* argv[] = {exe.data(), nullptr};
    // The agent gets the signals this program keeps blocked for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "kc_demo: agente non avviato (%s): %s\n", exe.c_str(), std::strerror(rc));
        return -1;
    }
    return pid;
}

// Waits for a stop signal or for the agent to end by itself; then ends the agent (it may have
// had the Ctrl-C already) within a bounded time.
int run_until_stopped(pid_t agent) {
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGINT);
    sigaddset(&wanted, SIGTERM);
    int status = 0;
    bool ended = false;
    for (;;) {
        const timespec tick{0, 200'000'000};
        const int sig = sigtimedwait(&wanted, nullptr, &tick);
        if (waitpid(agent, &status, WNOHANG) == agent) {
            ended = true;
            std::printf("L'agente si è chiuso.\n");
            break;
        }
        if (sig == SIGINT || sig == SIGTERM) break;
    }
    if (!ended) {
        std::printf("Arresto in corso…\n");
        std::fflush(stdout);
        for (int i = 0; i < 20 && !ended; ++i) {  // a Ctrl-C reached the agent too
            if (waitpid(agent, &status, WNOHANG) == agent) ended = true;
            else std::this_thread::sleep_for(100ms);
        }
        if (!ended) ::kill(agent, SIGTERM);
        for (int i = 0; i < 100 && !ended; ++i) {
            if (waitpid(agent, &status, WNOHANG) == agent) ended = true;
            else std::this_thread::sleep_for(100ms);
        }
        if (!ended) {
            std::fprintf(stderr, "kc_demo: l'agente non si è fermato in 12 s, chiusura forzata\n");
            ::kill(agent, SIGKILL);
            waitpid(agent, &status, 0);
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Blocked before any thread exists, so every thread leaves them to the wait below.
    // Started in the background of a script, SIGINT comes ignored: take it back.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (args.cloud) {
        const fs::path home = args.dir / "cloud-home";
        const fs::path folder = prepare_data_folder(home, *args.cloud, std::nullopt);
        std::printf("Kestrune Connect contro %s\n  Dati e log: %s\n  Ctrl-C ferma l'agente.\n",
                    args.cloud->c_str(), (folder / "connect.log").c_str());
        const pid_t agent = start_agent(home);
        return agent > 0 ? run_until_stopped(agent) : 1;
    }

    const fs::path home = args.dir / "home";
    std::optional<kc::standins::CloudStandIn> cloud;
    std::optional<kc::standins::RuntimeStandIn> runtime;
    try {
        cloud.emplace(kc::standins::HttpStandIn::Options{.port = args.cloud_port});
        runtime.emplace(kc::standins::HttpStandIn::Options{.port = args.runtime_port});
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "kc_demo: porta non disponibile (%s): scegline un'altra con --cloud-port / "
                     "--runtime-port\n",
                     e.what());
        return 1;
    }
    cloud->keep_relay_messages(false);
    cloud->serve_viewers(fs::path(KC_SOURCE_DIR) / "tools" / "demo" / "viewer");
    cloud->add_account("operatore@example.com", {"kestrune", std::nullopt, true});
    cloud->add_account("mfa@example.com", {"kestrune", "123456", true});
    kc::standins::Plant plant(*runtime);
    SimulatedPlc plc;
    const unsigned short off = kc::standins::free_port();  // a device that is switched off
    cloud->set_device_targets(
        R"J([{"host": "127.0.0.1", "port": )J" + std::to_string(plc.port()) +
        R"J(, "driver_name": "Modbus TCP (PLC simulato)"}, {"host": "127.0.0.1", "port": )J" +
        std::to_string(off) + R"J(, "driver_name": "Siemens S7 (spento)"}])J");

    const fs::path folder = prepare_data_folder(home, cloud->base_url(), runtime->port());
    if (args.sign_in) {
        // What a sign-in would have left in the vault: the agent resumes it at start-up.
        auto vault = kc::session::platform_vault(folder);
        try {
            vault->save_refresh_token("demo-refresh-token");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kc_demo: sessione non salvata nel portachiavi: %s\n", e.what());
            return 1;
        }
        cloud->accept_refresh_token("demo-refresh-token", "operatore@example.com");
    }

    std::printf("Kestrune Connect demo\n");
    std::printf("  Viewer:  %s/\n", cloud->base_url().c_str());
    std::printf("  Cloud:   %s (stand-in, relay incluso)\n", cloud->base_url().c_str());
    std::printf("  Runtime: %s (stand-in: 12 tag ogni 500 ms, un allarme, due driver)\n",
                runtime->base_url().c_str());
    std::printf("  PLC:     127.0.0.1:%u (simulato)\n", plc.port());
    if (args.sign_in)
        std::printf("  Accesso: automatico (operatore@example.com)\n");
    else
        std::printf("  Accesso: operatore@example.com / kestrune, oppure mfa@example.com / "
                    "kestrune con codice 123456\n");
    std::printf("  Log:     %s\n  Ctrl-C ferma tutto.\n", (folder / "connect.log").c_str());

    const pid_t agent = start_agent(home);
    if (agent <= 0) return 1;
    const int rc = run_until_stopped(agent);
    std::printf("Demo chiusa.\n");
    return rc;
}
