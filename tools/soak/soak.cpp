// A real MachineNode for minutes or hours against a stand-in relay and runtime that misbehave
// on purpose: the relay closes its link with every kind of code, tears the transport, sends junk
// and a message over 16 MiB, and stops reading for longer than the idle time-out while it still
// talks; the runtime drops its live socket, restarts, and sends junk and an oversized frame.
// Between those, numbered frames go up and numbered writes come down, and every one sent while
// both links were up must arrive once, in order and unchanged. Resident memory and open
// descriptors are sampled after every round of disruptions; they must stay flat.
//
//   soak [--seconds N | --minutes N] [--seed N] [--log PATH] [--debug]
//
// Prints its figures; exits 1 when a check failed, naming what.
#include "base/assets.h"
#include "base/logging.h"
#include "base/memory.h"
#include "bridge/machine_node.h"
#include "contracts/cloud.h"
#include "contracts/runtime.h"
#include "net/tls.h"
#include "standins/http_standin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace bj = boost::json;
namespace cloud = kc::contracts::cloud;
namespace rt = kc::contracts::runtime;
using kc::standins::HttpStandIn;
using kc::standins::Reply;
using kc::standins::WsPeer;

namespace {

constexpr auto IDLE_TIMEOUT = 2s;  // the node's, so that a stall can outlast it
constexpr std::string_view VIEWER = "soak-viewer";

// Frame n of the runtime, rebuilt by the checker to prove it came unchanged. Mostly small tags
// frames, now and then alarms, drivers, or a tags frame of about 64 KiB.
std::string numbered_frame(std::uint64_t n) {
    const std::string seq = std::to_string(n);
    if (n % 10 == 7)
        return R"({"type": "alarms", "seq": )" + seq + R"(, "active": [{"id": "A)" +
               std::to_string(n % 3) + R"(", "text": "Livello alto"}]})";
    if (n % 10 == 9)
        return R"({"type": "drivers", "seq": )" + seq +
               R"(, "status": [{"name": "S7", "state": "ok"}]})";
    std::string f = R"({"type": "tags", "seq": )" + seq + R"(, "values": {)";
    const int count = n % 97 == 0 ? 2600 : 6;
    for (int i = 0; i < count; ++i) {
        if (i) f += ", ";
        f += "\"Soak.T" + std::to_string(i) + "\": " + std::to_string((n * 31 + i) % 1000) + ".5";
    }
    return f + "}}";
}

// The number a numbered frame carries (0: not one of them).
std::uint64_t seq_of(const std::string& data) {
    const auto at = data.find("\"seq\": ");
    if (at == std::string::npos || at > 40) return 0;
    return std::strtoull(data.c_str() + at + 7, nullptr, 10);
}

std::uint64_t probe_of(const std::string& data) {
    const auto at = data.find("\"probe\": ");
    if (at == std::string::npos || at > 40) return 0;
    return std::strtoull(data.c_str() + at + 9, nullptr, 10);
}

std::string oversized(std::string_view type) {
    std::string big = "{\"type\": \"" + std::string(type) + "\", \"pad\": \"";
    big += std::string(16u * 1024 * 1024 + 1 - big.size() - 2, 'x');
    return big + "\"}";
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

long open_fds() {
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// What each open descriptor is: its target, and for a TCP socket its two ends and state (hex,
// as the kernel lists them), which tell whose it is. Keyed by descriptor number.
std::map<int, std::string> describe_descriptors() {
    std::map<std::string, std::string> tcp;  // inode -> "local remote state"
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, skip, inode;
        in >> slot >> local >> remote >> state;
        for (int i = 0; i < 5; ++i) in >> skip;
        in >> inode;
        tcp[inode] = local + " " + remote + " " + state;
    }
    std::map<int, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) {
            const auto it = tcp.find(target.substr(8, target.size() - 9));
            if (it != tcp.end()) target += "  tcp " + it->second;
        }
        out[std::atoi(e.path().filename().c_str())] = std::move(target);
    }
    return out;
}

// The descriptors of `now` that `before` did not have (or had for something else).
void print_new_descriptors(const std::map<int, std::string>& before,
                           const std::map<int, std::string>& now) {
    for (const auto& [fd, what] : now) {
        const auto it = before.find(fd);
        if (it == before.end() || it->second != what)
            std::printf("    fd %d: %s\n", fd, what.c_str());
    }
}

// What has gone wrong, from any thread.
struct Faults {
    std::mutex mu;
    std::vector<std::string> list;
    void add(std::string what) {
        std::lock_guard l(mu);
        if (list.size() < 50) list.push_back(std::move(what));
    }
    std::size_t count() {
        std::lock_guard l(mu);
        return list.size();
    }
};

// The cloud: refresh, device targets, and the relay whose messages are checked as they come.
struct Cloud {
    explicit Cloud(Faults& f, unsigned short runtime_port) : faults(f) {
        server.route(std::string(cloud::REFRESH_PATH), [this](const kc::standins::Request&) {
            const int n = ++refreshes;
            return Reply::json(200, R"({"access_token": "at-)" + std::to_string(n) +
                                        R"(", "email": "soak@kestrune.it"})");
        });
        // One target that answers (the runtime) and one that does not.
        const std::string targets = R"([{"host": "127.0.0.1", "port": )" +
                                    std::to_string(runtime_port) +
                                    R"(}, {"host": "127.0.0.1", "port": 9}])";
        server.reply(std::string(cloud::DEVICE_TARGETS_PATH), Reply::json(200, targets));
        kc::standins::WsHandlers h;
        h.on_open = [this](std::shared_ptr<WsPeer> p) {
            std::lock_guard l(mu);
            peer = std::move(p);
            ++links;
            cv.notify_all();
        };
        h.on_close = [this](WsPeer& p, std::optional<int>) {
            std::lock_guard l(mu);
            if (peer.get() == &p) peer.reset();
            cv.notify_all();
        };
        h.on_message = [this](WsPeer&, bool, std::string data) { on_message(data); };
        server.ws_route(std::string(cloud::RELAY_PATH), h);
    }

    void on_message(const std::string& data) {
        std::lock_guard l(mu);
        ++messages;
        if (const auto n = seq_of(data)) {
            if (n <= last_seq)
                faults.add("frame " + std::to_string(n) + " arrived after frame " +
                           std::to_string(last_seq) + " (again or out of order)");
            else if (data != numbered_frame(n))
                faults.add("frame " + std::to_string(n) + " arrived changed");
            last_seq = std::max(last_seq, n);
            ++frames;
            bytes += data.size();
        } else if (const auto p = probe_of(data)) {
            probe_seen = std::max(probe_seen, p);
        } else if (data.starts_with(R"({"type": "drivers")") &&
                   data.ends_with(R"("_vid": ")" + std::string(VIEWER) + "\"}")) {
            ++snapshots;  // the last message of a snapshot
        }
        cv.notify_all();
    }
    std::shared_ptr<WsPeer> current() {
        std::lock_guard l(mu);
        return peer;
    }

    Faults& faults;
    HttpStandIn server;
    std::atomic<int> refreshes{0};
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<WsPeer> peer;
    std::size_t links = 0, messages = 0, frames = 0, snapshots = 0;
    std::uint64_t last_seq = 0, probe_seen = 0, bytes = 0;
};

// The runtime: status, project, and the live link whose received writes are checked.
struct Runtime {
    explicit Runtime(Faults& f) : faults(f) { start(); }

    void start() {
        HttpStandIn::Options o;
        o.port = port;  // a restart comes back where it was
        auto s = std::make_unique<HttpStandIn>(o);
        port = s->port();
        s->reply(std::string(rt::STATUS_PATH),
                 Reply::json(200, R"({"running": true, "project": "p1", "version": "3.2.1"})"));
        s->reply(std::string(rt::PROJECT_PATH_PREFIX) + "p1",
                 Reply::json(200, R"({"id": "p1", "name": "Linea soak"})"));
        kc::standins::WsHandlers h;
        h.on_open = [this](std::shared_ptr<WsPeer> p) {
            std::lock_guard l(mu);
            peer = std::move(p);
            ++links;
            cv.notify_all();
        };
        h.on_close = [this](WsPeer& p, std::optional<int>) {
            std::lock_guard l(mu);
            if (peer.get() == &p) peer.reset();
            cv.notify_all();
        };
        h.on_message = [this](WsPeer&, bool, std::string data) { on_message(data); };
        s->ws_route("/api/runtime/ws", h);
        server = std::move(s);
    }
    // No peer may outlive its server: they are let go of first.
    void stop() {
        {
            std::lock_guard l(mu);
            peer.reset();
        }
        server.reset();
    }

    void on_message(const std::string& data) {
        boost::system::error_code ec;
        const bj::value v = bj::parse(data, ec);
        std::lock_guard l(mu);
        const bj::object* o = ec ? nullptr : v.if_object();
        const bj::value* tag = o ? o->if_contains("tag") : nullptr;
        const bj::value* value = o ? o->if_contains("value") : nullptr;
        // The flood of a stuck runtime: what was already on its way when the node gave the link
        // up may arrive; none of it is counted.
        if (tag && tag->is_string() && tag->as_string() == "stuck") return;
        if (!tag || !tag->is_string() || !value || !value->is_int64()) {
            faults.add("the runtime received a command it was not sent: " + data.substr(0, 80));
            return;
        }
        const auto n = static_cast<std::uint64_t>(value->as_int64());
        if (tag->as_string() == "Soak.Probe") {
            probe_seen = std::max(probe_seen, n);
        } else {
            if (n <= last_write)
                faults.add("write " + std::to_string(n) + " reached the runtime after write " +
                           std::to_string(last_write));
            last_write = std::max(last_write, n);
            ++writes;
        }
        cv.notify_all();
    }
    std::shared_ptr<WsPeer> current() {
        std::lock_guard l(mu);
        return peer;
    }

    Faults& faults;
    unsigned short port = 0;
    std::unique_ptr<HttpStandIn> server;
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<WsPeer> peer;
    std::size_t links = 0, writes = 0;
    std::uint64_t last_write = 0, probe_seen = 0;
};

class VaultNone final : public kc::session::TokenVault {
  public:
    void save_refresh_token(const std::string&) override {}
    std::optional<std::string> load_refresh_token() override { return std::nullopt; }
    void clear_refresh_token() override {}
};

enum class Kind {
    RelayClose1000,
    RelayClose1011,
    RelayClose4401,
    RelayTorn,
    RelayJunk,
    RelayOversized,
    RelayStall,
    LiveTorn,
    LiveClose,
    LiveJunk,
    LiveOversized,
    RuntimeRestart,
    RuntimeStuck,
};
constexpr Kind KINDS[] = {Kind::RelayClose1000, Kind::RelayJunk,      Kind::LiveTorn,
                          Kind::RelayClose4401, Kind::LiveJunk,       Kind::RelayTorn,
                          Kind::RelayStall,     Kind::LiveOversized,  Kind::RelayClose1011,
                          Kind::LiveClose,      Kind::RelayOversized, Kind::RuntimeRestart,
                          Kind::RuntimeStuck};

const char* name_of(Kind k) {
    switch (k) {
        case Kind::RelayClose1000:
            return "relay close 1000";
        case Kind::RelayClose1011:
            return "relay close 1011";
        case Kind::RelayClose4401:
            return "relay close 4401";
        case Kind::RelayTorn:
            return "relay torn transport";
        case Kind::RelayJunk:
            return "relay junk";
        case Kind::RelayOversized:
            return "relay message over 16 MiB";
        case Kind::RelayStall:
            return "relay stall";
        case Kind::LiveTorn:
            return "runtime torn transport";
        case Kind::LiveClose:
            return "runtime close 1011";
        case Kind::LiveJunk:
            return "runtime junk";
        case Kind::LiveOversized:
            return "runtime frame over 16 MiB";
        case Kind::RuntimeRestart:
            return "runtime restart";
        case Kind::RuntimeStuck:
            return "runtime stops reading under a flood of writes";
    }
    return "?";
}

// Disruptions that leave both links up: frames go on flowing through them.
bool keeps_links(Kind k) {
    return k == Kind::RelayJunk || k == Kind::LiveJunk || k == Kind::RelayStall;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Soak {
    Faults faults;
    Runtime runtime{faults};
    Cloud cloud{faults, runtime.port};
    std::mt19937 random;
    std::uint64_t next_seq = 1, next_write = 1, next_probe = 1;
    std::size_t sent_frames = 0, sent_writes = 0, joins = 0;
    std::vector<double> recovery_ms;

    explicit Soak(unsigned seed) : random(seed) {}

    // Sends probes both ways until one arrives at each end: from then on, what is sent on
    // these links arrives.
    bool wait_both_up(std::chrono::seconds limit) {
        const auto first = next_probe;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            const auto n = next_probe++;
            if (auto p = runtime.current())
                p->send(R"({"type": "tags", "probe": )" + std::to_string(n) + R"(, "values": {}})");
            if (auto p = cloud.current())
                p->send(R"({"type": "write", "tag": "Soak.Probe", "value": )" + std::to_string(n) +
                        "}");
            std::this_thread::sleep_for(50ms);
            bool up_relay, up_runtime;
            {
                std::lock_guard l(cloud.mu);
                up_relay = cloud.probe_seen >= first;
            }
            {
                std::lock_guard l(runtime.mu);
                up_runtime = runtime.probe_seen >= first;
            }
            if (up_relay && up_runtime) return true;
        }
        return false;
    }

    void send_junk_from_relay(WsPeer& p) {
        std::string noise(200, '\0');
        for (auto& c : noise) c = static_cast<char>(random() & 0xFF);
        p.send(noise, false);
        for (const char* j : {"not json {", "[1, 2]", "\"text\"", "", R"({"type": 7})",
                              R"({"type": "somethingElse"})", R"({"no": "type"})"})
            p.send(j);
    }
    void send_junk_from_runtime(WsPeer& p) {
        std::string noise(300, '\0');
        for (auto& c : noise) c = static_cast<char>(random() & 0xFF);
        p.send(noise, false);
        for (const char* j : {"not json {", R"({"type": "unknownThing", "x": 1})",
                              R"({"type": "tags", "values": 5})", R"({"type": "alarms"})", "[]"})
            p.send(j);
    }

    // Numbered frames up and writes down for `length`, with a disruption that keeps the links
    // under way meanwhile; then waits until everything sent has arrived.
    void steady(std::chrono::milliseconds length, std::optional<Kind> during) {
        auto live = runtime.current();
        auto relay = cloud.current();
        if (!live || !relay) {
            faults.add("a link went away before numbered frames were sent");
            return;
        }
        std::size_t relay_links, live_links;
        {
            std::lock_guard l(cloud.mu);
            relay_links = cloud.links;
        }
        {
            std::lock_guard l(runtime.mu);
            live_links = runtime.links;
        }
        if (during == Kind::RelayStall) relay->hold_reads(true);
        const auto start = Clock::now();
        bool disrupted = false;
        for (int i = 0; Clock::now() - start < length; ++i) {
            live->send(numbered_frame(next_seq++));
            ++sent_frames;
            if (i % 20 == 0) {
                relay->send(R"({"type": "write", "tag": "Soak.Cmd", "value": )" +
                            std::to_string(next_write++) + R"(, "_vid": "v"})");
                ++sent_writes;
            }
            if (i % 400 == 200) {
                relay->send(R"({"type": "viewerJoined", "_vid": ")" + std::string(VIEWER) + "\"}");
                ++joins;
            }
            if (during && !disrupted && Clock::now() - start > length / 3) {
                disrupted = true;
                if (*during == Kind::RelayJunk) send_junk_from_relay(*relay);
                if (*during == Kind::LiveJunk) send_junk_from_runtime(*live);
            }
            std::this_thread::sleep_for(1ms);
        }
        if (during == Kind::RelayStall) relay->hold_reads(false);
        // Everything sent must now arrive.
        {
            std::unique_lock l(cloud.mu);
            const bool all = cloud.cv.wait_for(l, 30s, [&] {
                return cloud.last_seq == next_seq - 1 && cloud.frames == sent_frames &&
                       cloud.snapshots == joins;
            });
            if (!all)
                faults.add("after " + std::string(during ? name_of(*during) : "a quiet spell") +
                           ": " + std::to_string(cloud.frames) + " of " +
                           std::to_string(sent_frames) + " frames and " +
                           std::to_string(cloud.snapshots) + " of " + std::to_string(joins) +
                           " snapshots arrived");
            if (during && cloud.links != relay_links)
                faults.add("the relay link was reopened during " + std::string(name_of(*during)));
        }
        {
            std::unique_lock l(runtime.mu);
            const bool all = runtime.cv.wait_for(l, 30s, [&] {
                return runtime.last_write == next_write - 1 && runtime.writes == sent_writes;
            });
            if (!all)
                faults.add(std::to_string(runtime.writes) + " of " + std::to_string(sent_writes) +
                           " writes reached the runtime");
            if (during && runtime.links != live_links)
                faults.add("the live link was reopened during " + std::string(name_of(*during)));
        }
    }

    // A disruption that ends a link; returns once both links carry frames again.
    void disrupt(Kind k) {
        auto relay = cloud.current();
        auto live = runtime.current();
        const auto t0 = Clock::now();
        switch (k) {
            case Kind::RelayClose1000:
                relay->close(1000);
                break;
            case Kind::RelayClose1011:
                relay->close(1011);
                break;
            case Kind::RelayClose4401:
                relay->close(4401);
                break;
            case Kind::RelayTorn:
                relay->drop();
                break;
            case Kind::RelayOversized:
                relay->send(oversized("write"));
                break;
            case Kind::LiveTorn:
                live->drop();
                break;
            case Kind::LiveClose:
                live->close(1011);
                break;
            case Kind::LiveOversized:
                live->send(oversized("tags"));
                break;
            case Kind::RuntimeStuck: {
                // More than the sockets between them hold, and past the node's bound on what
                // may wait: the node gives that link up and opens a new one.
                live->hold_reads(true);
                const std::string pad(512 * 1024, 'x');
                for (int i = 0; i < 160; ++i)
                    relay->send(R"({"type": "write", "tag": "stuck", "value": ")" + pad + "\"}");
                break;
            }
            case Kind::RuntimeRestart:
                live.reset();
                runtime.stop();
                std::this_thread::sleep_for(500ms);  // long enough for discovery to notice
                runtime.start();
                break;
            default:
                break;
        }
        if (!wait_both_up(30s)) {
            // Say what is stuck, and whether it ever comes back.
            bool relay_open, live_open;
            {
                std::lock_guard l(cloud.mu);
                relay_open = cloud.peer != nullptr;
            }
            {
                std::lock_guard l(runtime.mu);
                live_open = runtime.peer != nullptr;
            }
            const bool later = wait_both_up(90s);
            faults.add("the links did not carry frames again within 30 s after " +
                       std::string(name_of(k)) + " (relay link open at the stand-in: " +
                       (relay_open ? "yes" : "no") + ", live link: " + (live_open ? "yes" : "no") +
                       (later ? "; they did within 2 min)" : "; not within 2 min either)"));
        }
        recovery_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
};

}  // namespace

int main(int argc, char** argv) {
    kc::memory::return_large_blocks();  // as the agent does
    double seconds = 60;
    unsigned seed = 1;
    std::filesystem::path log_path = "build/soak/connect.log";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--debug") {
            kc::logging::_log_debug(true);
            continue;
        }
        if (a == "--seconds")
            seconds = std::atof(next);
        else if (a == "--minutes")
            seconds = 60 * std::atof(next);
        else if (a == "--seed")
            seed = static_cast<unsigned>(std::atoi(next));
        else if (a == "--log")
            log_path = next;
        else {
            std::fprintf(stderr, "soak: unknown option %s\n", a.c_str());
            return 2;
        }
        ++i;
    }
    std::filesystem::create_directories(log_path.parent_path());
    kc::logging::_setup_logging(log_path, false);

    Soak soak(seed);
    auto http = std::make_shared<kc::net::HttpClient>(
        kc::net::make_tls_context(kc::net::bundled_ca_file(kc::assets::executable_dir())));
    auto auth = std::make_shared<kc::session::AuthState>(soak.cloud.server.base_url(), http,
                                                         std::make_shared<VaultNone>());
    auth->_store_session(bj::object{{"access_token", "at-0"}, {"refresh_token", "soak"}},
                         std::string("soak@kestrune.it"));
    kc::config::Record cfg = kc::config::defaults();
    cfg["machine_node_id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    cfg["scan_ports"] = bj::array{soak.runtime.port};
    kc::bridge::NodeTimings t;
    t.discovery_sources = kc::discovery::Sources{};
    t.discovery_sources.hosts = [] { return std::vector<std::string>{"127.0.0.1"}; };
    t.discovery_interval = 500ms;
    t.discovery_interval_idle = 300ms;
    t.reconnect_first = 50ms;
    t.reconnect_max = 1s;
    t.ping_interval = 1s;
    t.relay_idle_timeout = IDLE_TIMEOUT;
    t.device_scan_interval = 2s;
    t.device_probe_timeout = 300ms;

    kc::net::BridgeLoop loop;
    auto node = std::make_shared<kc::bridge::MachineNode>(loop.executor(), auth, cfg, http, t);
    std::promise<void> node_done;
    asio::co_spawn(loop.io(), node->run(), [&](std::exception_ptr) { node_done.set_value(); });
    loop.start();

    std::printf("soak: %.0f s, seed %u, agent log %s\n", seconds, seed, log_path.c_str());
    const auto began = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
    if (!soak.wait_both_up(30s)) soak.faults.add("the links never came up");

    struct Sample {
        double at;
        long rss, fds;
    };
    std::vector<Sample> samples;  // after every round of disruptions
    std::map<std::string, int> done;
    std::size_t rounds = 0;
    double last_print = 0;
    std::map<int, std::string> first_fds;
    long high_fds = 0;
    while (soak.faults.count() == 0 && (elapsed() < seconds || rounds == 0)) {
        for (Kind k : KINDS) {
            std::uniform_int_distribution<int> ms(600, 1400);
            soak.steady(std::chrono::milliseconds(ms(soak.random)), std::nullopt);
            if (keeps_links(k)) {
                const auto length = k == Kind::RelayStall ? IDLE_TIMEOUT * 5 / 2 : 1000ms;
                soak.steady(std::chrono::duration_cast<std::chrono::milliseconds>(length), k);
            } else {
                soak.disrupt(k);
            }
            ++done[name_of(k)];
            if (soak.faults.count()) break;
        }
        ++rounds;
        // The stand-ins record every request; nothing here reads the record back.
        soak.cloud.server.forget_requests();
        if (soak.runtime.server) soak.runtime.server->forget_requests();
        samples.push_back({elapsed(), rss_kib(), open_fds()});
        // A new high of descriptors: which ones are new since the first round, shown when
        // it happens, since at the end they may be gone again.
        if (samples.size() == 1) {
            first_fds = describe_descriptors();
            high_fds = samples.back().fds;
        } else if (samples.back().fds > high_fds) {
            high_fds = samples.back().fds;
            std::printf("  round %3zu at %6.0f s: %ld descriptors, new since the first round:\n",
                        rounds, samples.back().at, high_fds);
            print_new_descriptors(first_fds, describe_descriptors());
            std::fflush(stdout);
        }
        if (elapsed() - last_print >= 60 || rounds == 1) {
            last_print = elapsed();
            std::printf("  round %3zu at %6.0f s: RSS %6.1f MiB, %ld descriptors, %zu frames\n",
                        rounds, samples.back().at, static_cast<double>(samples.back().rss) / 1024,
                        samples.back().fds, soak.sent_frames);
            std::fflush(stdout);
        }
    }
    const double total = elapsed();
    node->stop();
    const bool stopped = node_done.get_future().wait_for(10s) == std::future_status::ready;
    if (!stopped) soak.faults.add("the node did not stop within 10 s");
    loop.stop();
    loop.join_for(2s);

    // Flat: after the first round has warmed everything up, the last round ends no higher than
    // that round plus a margin for the allocator's own slack. Memory is judged on long runs
    // only: a minute of rounds says nothing about a slow leak and a lot about one allocator
    // step. Descriptors are exact and judged always.
    constexpr std::size_t ROUNDS_FOR_MEMORY = 10;
    if (samples.size() >= 2) {
        const Sample& base = samples.front();
        long max_rss = 0, max_fds = 0;
        for (std::size_t i = 1; i < samples.size(); ++i) {
            max_rss = std::max(max_rss, samples[i].rss);
            max_fds = std::max(max_fds, samples[i].fds);
        }
        if (samples.size() < ROUNDS_FOR_MEMORY)
            std::printf("resident memory is judged from %zu rounds on\n", ROUNDS_FOR_MEMORY);
        else if (samples.back().rss > base.rss + 8 * 1024)
            // Where it ends, not its peak: a busy moment fills queues and they drain again.
            soak.faults.add("resident memory grew from " + std::to_string(base.rss) + " KiB to " +
                            std::to_string(samples.back().rss) + " KiB (peak " +
                            std::to_string(max_rss) + " KiB)");
        if (max_fds > base.fds + 4) {
            soak.faults.add("open descriptors grew from " + std::to_string(base.fds) + " to " +
                            std::to_string(max_fds));
            std::printf("open descriptors at the end, new since the first round:\n");
            print_new_descriptors(first_fds, describe_descriptors());
        }
    }

    std::printf("ran %.0f s: %zu rounds\n", total, rounds);
    std::printf("disruptions:");
    for (const auto& [k, n] : done) std::printf(" %s x%d;", k.c_str(), n);
    std::printf("\n");
    {
        std::lock_guard l(soak.cloud.mu);
        std::printf(
            "frames up: %zu sent while both links were up, %zu arrived (%.1f MB), "
            "%zu snapshots of %zu viewer joins\n",
            soak.sent_frames, soak.cloud.frames, static_cast<double>(soak.cloud.bytes) / 1e6,
            soak.cloud.snapshots, soak.joins);
        std::printf("relay links opened: %zu, token refreshes: %d\n", soak.cloud.links,
                    soak.cloud.refreshes.load());
    }
    {
        std::lock_guard l(soak.runtime.mu);
        std::printf("writes down: %zu sent, %zu reached the runtime; live links opened: %zu\n",
                    soak.sent_writes, soak.runtime.writes, soak.runtime.links);
    }
    std::printf("frames flowing again after a break: p50 %.0f ms, max %.0f ms\n",
                pct(soak.recovery_ms, 0.5), pct(soak.recovery_ms, 1.0));
    if (!samples.empty()) {
        long lo = samples.front().rss, hi = lo, flo = samples.front().fds, fhi = flo;
        for (const auto& s : samples) {
            lo = std::min(lo, s.rss);
            hi = std::max(hi, s.rss);
            flo = std::min(flo, s.fds);
            fhi = std::max(fhi, s.fds);
        }
        std::printf("RSS after each round: first %.1f MiB, min %.1f, max %.1f, last %.1f\n",
                    static_cast<double>(samples.front().rss) / 1024, static_cast<double>(lo) / 1024,
                    static_cast<double>(hi) / 1024, static_cast<double>(samples.back().rss) / 1024);
        std::printf("open descriptors after each round: first %ld, min %ld, max %ld, last %ld\n",
                    samples.front().fds, flo, fhi, samples.back().fds);
    }
    std::lock_guard l(soak.faults.mu);
    if (soak.faults.list.empty()) {
        std::printf("result: every check held\n");
        std::fflush(stdout);
        std::_Exit(0);
    }
    std::printf("result: %zu check(s) failed\n", soak.faults.list.size());
    for (const auto& f : soak.faults.list) std::printf("  - %s\n", f.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}
