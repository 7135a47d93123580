// Frames from a stand-in runtime through a real MachineNode to a stand-in relay, next to a
// bare forwarder over the same two hops (read a frame, write it, read the next; no parsing) and
// a direct runtime → relay link; all of it with the relay over plain WebSocket, then over TLS
// (the test CA's certificate for 127.0.0.1), the forwarder's upward link then speaking TLS too. Prints frames/s, MB/s, the agent's share of the forwarder's
// rate, the latency the agent adds (p50, p99 at 1 000 frames/s) and the process's resident
// memory; judges nothing.
#include "base/assets.h"
#include "bridge/machine_node.h"
#include "bridge/protocol.h"
#include "json/wire.h"
#include "net/tls.h"
#include "standins/http_standin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <pthread.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using bj_value = boost::json::value;
using kc::standins::HttpStandIn;
using kc::standins::WsPeer;

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// What the relay saw of one phase.
struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t frames = 0, bytes = 0;
    Clock::time_point first, last;
    std::vector<double> latency_us;
    bool measure_latency = false;

    void reset(bool latency) {
        std::lock_guard l(mu);
        frames = bytes = 0;
        latency_us.clear();
        measure_latency = latency;
    }
    void on_frame(const std::string& data) {
        const auto t = Clock::now();
        std::lock_guard l(mu);
        if (data.find("\"ts\":") == std::string::npos) return;  // runtimeInfo, pings
        if (frames == 0) first = t;
        last = t;
        ++frames;
        bytes += data.size();
        if (measure_latency) {
            const auto pos = data.find("\"ts\": ");
            const std::int64_t sent = std::strtoll(data.c_str() + pos + 6, nullptr, 10);
            latency_us.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
        }
        cv.notify_all();
    }
    bool wait(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock l(mu);
        return cv.wait_for(l, limit, [&] { return frames >= n; });
    }
};

std::string frame(std::string_view type, std::size_t size, std::int64_t ts) {
    std::string f = "{\"type\": \"" + std::string(type) + "\", \"ts\": " + std::to_string(ts) +
                    ", \"values\": {";
    for (int i = 0; f.size() + 40 < size; ++i) {
        if (i) f += ", ";
        f += "\"Linea1.Tag" + std::to_string(i) + "\": " + std::to_string(i % 97) + ".5";
    }
    f += "}";
    while (f.size() + 1 < size) f.insert(f.size(), " ");
    f += "}";
    return f;
}

class VaultNone final : public kc::session::TokenVault {
  public:
    void save_refresh_token(const std::string&) override {}
    std::optional<std::string> load_refresh_token() override { return std::nullopt; }
    void clear_refresh_token() override {}
};

long rss_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

// Time on a CPU, in ns, of this process's threads named `name` (from the scheduler's count,
// finer than the tick-based times).
std::int64_t thread_cpu_ns(const std::string& name) {
    std::int64_t sum = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(dir + "/comm");
        std::string c;
        std::getline(comm, c);
        if (c != name) continue;
        std::ifstream stat(dir + "/schedstat");
        std::int64_t ns = 0;
        stat >> ns;
        sum += ns;
    }
    ::closedir(tasks);
    return sum;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The bare forwarder: two client links on Beast, one frame at a time, bytes untouched; with
// `tls`, the upward link speaks TLS to the relay (verified against the same CA as the agent's).
template <class Stream>
void pump(boost::beast::websocket::stream<asio::ip::tcp::socket>& in, Stream& out) {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
        in.read(buf, ec);
        if (ec) return;
        out.text(in.got_text());
        out.write(buf.data(), ec);
        if (ec) return;
        buf.consume(buf.size());
    }
}

void forward(unsigned short from_port, unsigned short to_port,
             std::shared_ptr<asio::ssl::context> tls) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    asio::io_context io;
    auto prepare = [](auto& ws, unsigned short port, const char* path) {
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "fwd"); }));
        ws.handshake("127.0.0.1:" + std::to_string(port), path);
        ws.read_message_max(16u * 1024 * 1024);
        ws.write_buffer_bytes(64 * 1024);  // the agent's own setting, to compare like with like
    };
    const asio::ip::tcp::endpoint from{asio::ip::make_address("127.0.0.1"), from_port};
    const asio::ip::tcp::endpoint to{asio::ip::make_address("127.0.0.1"), to_port};
    websocket::stream<asio::ip::tcp::socket> in(io);
    in.next_layer().connect(from);
    prepare(in, from_port, "/forward");
    if (!tls) {
        websocket::stream<asio::ip::tcp::socket> out(io);
        out.next_layer().connect(to);
        prepare(out, to_port, "/forwarded");
        pump(in, out);
        return;
    }
    websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> out(io, *tls);
    beast::get_lowest_layer(out).connect(to);
    out.next_layer().set_verify_mode(asio::ssl::verify_peer);
    out.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    out.next_layer().handshake(asio::ssl::stream_base::client);
    prepare(out, to_port, "/forwarded");
    pump(in, out);
}


// The agent, the forwarder and the direct link, each case in turn, with the relay over plain
// WebSocket or over TLS. What it builds is left running idle when it returns: the process ends
// with _Exit, and taking stand-ins down under open links is not what is measured.
int run_paths(bool tls, const std::string& ca_dir, const std::string& only) {
    Sink& sink = *new Sink;
    // The relay: the agent's link and a direct link, counted alike.
    HttpStandIn::Options relay_options;
    if (tls) relay_options.tls = kc::standins::TlsFiles{ca_dir + "/server.pem", ca_dir + "/server.key"};
    HttpStandIn& relay = *new HttpStandIn(relay_options);
    kc::standins::WsHandlers counting;
    counting.on_message = [&](WsPeer&, bool, std::string data) { sink.on_frame(data); };
    relay.ws_route("/api/relay/agent", counting);
    relay.ws_route("/direct", counting);
    relay.ws_route("/forwarded", counting);

    // The runtime: a status that counts, and the live link whose peer the bench writes to.
    HttpStandIn& runtime = *new HttpStandIn;
    runtime.reply("/api/runtime/status",
                  kc::standins::Reply::json(200, R"({"running": true, "project": ""})"));
    std::shared_ptr<WsPeer> live;
    std::mutex& live_mu = *new std::mutex;
    std::condition_variable& live_cv = *new std::condition_variable;
    kc::standins::WsHandlers live_h;
    auto& live_slot = *new std::shared_ptr<WsPeer>;
    live_h.on_open = [&live_slot, &live_mu, &live_cv](std::shared_ptr<WsPeer> p) {
        std::lock_guard l(live_mu);
        live_slot = std::move(p);
        live_cv.notify_all();
    };
    runtime.ws_route("/api/runtime/ws", live_h);
    std::shared_ptr<WsPeer> fwd;
    kc::standins::WsHandlers fwd_h;
    auto& fwd_slot = *new std::shared_ptr<WsPeer>;
    fwd_h.on_open = [&fwd_slot, &live_mu, &live_cv](std::shared_ptr<WsPeer> p) {
        std::lock_guard l(live_mu);
        fwd_slot = std::move(p);
        live_cv.notify_all();
    };
    runtime.ws_route("/forward", fwd_h);
    const auto ca = tls ? kc::net::make_tls_context(ca_dir + "/ca.pem") : nullptr;
    std::thread forwarder([from = runtime.port(), to = relay.port(), ca] {
        pthread_setname_np(pthread_self(), "forwarder");  // its own line in a profile
        forward(from, to, ca);
    });
    forwarder.detach();

    auto http = std::make_shared<kc::net::HttpClient>(
        tls ? ca
            : kc::net::make_tls_context(kc::net::bundled_ca_file(kc::assets::executable_dir())));
    auto auth = std::make_shared<kc::session::AuthState>(relay.base_url(), http,
                                                         std::make_shared<VaultNone>());
    auth->_store_session(boost::json::object{{"access_token", "bench"}, {"refresh_token", "bench"}},
                         std::string("bench"));
    kc::config::Record cfg = kc::config::defaults();
    cfg["machine_node_id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    cfg["scan_ports"] = boost::json::array{runtime.port()};
    kc::bridge::NodeTimings t;
    t.discovery_sources = kc::discovery::Sources{};
    t.discovery_sources.hosts = [] { return std::vector<std::string>{"127.0.0.1"}; };
    t.discovery_interval = 3600s;
    t.ping_interval = 3600s;
    t.relay_idle_timeout = 3600s;

    kc::net::BridgeLoop& loop = *new kc::net::BridgeLoop;
    auto node = std::make_shared<kc::bridge::MachineNode>(loop.executor(), auth, cfg, http, t);
    asio::co_spawn(loop.io(), node->run(), asio::detached);
    loop.start();
    {
        std::unique_lock l(live_mu);
        if (!live_cv.wait_for(l, 20s, [&] { return live_slot != nullptr && fwd_slot != nullptr; })) {
            std::fprintf(stderr, "the node did not link the runtime\n");
            return 1;
        }
        live = live_slot;
        fwd = fwd_slot;
    }
    while (!node->cloud_connected) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);

    // The direct link: a client of our own WebSocket library straight to the relay.
    asio::io_context& direct_io = *new asio::io_context;
    std::shared_ptr<kc::net::WsLink> direct;
    asio::co_spawn(
        direct_io,
        [&]() -> asio::awaitable<void> {
            kc::net::Headers none;
            std::shared_ptr<asio::ssl::context> relay_tls = ca;
            // No liveness watch: this context is run only until each step is done.
            kc::net::WsOptions options;
            options.idle_timeout = 0ms;
            direct = co_await kc::net::WsLink::open(relay.base_url() + "/direct", std::move(none),
                                                    std::move(relay_tls), options);
        },
        asio::detached);
    direct_io.run();
    direct_io.restart();

    auto send_agent = [&](const std::string& f) { live->send(f, true); };
    auto send_forwarder = [&](const std::string& f) { fwd->send(f, true); };
    auto send_direct = [&](const std::string& f) {
        asio::co_spawn(
            direct_io,
            [&, f]() -> asio::awaitable<void> {
                std::string copy = f;
                co_await direct->send(std::move(copy), true);
            },
            asio::detached);
        direct_io.run();
        direct_io.restart();
    };

    struct Size {
        const char* name;
        const char* type;
        std::size_t bytes;
        std::size_t count;
        bool whole;  // the runtime sends each message as one frame, not in 4 KiB pieces
    };
    const Size sizes[] = {{"70 B tags", "tags", 70, 300000, false},
                          {"64 KiB tags", "tags", 64 * 1024, 3000, false},
                          {"1 MiB trend", "trend", 1024 * 1024, 300, false},
                          {"64 KiB tags 1f", "tags", 64 * 1024, 3000, true},
                          {"1 MiB trend 1f", "trend", 1024 * 1024, 300, true}};
    // Each case runs three rounds, the paths in turn within a round, and the median round of
    // each path counts: on two shared cores one path's single run can lose a quarter of its
    // rate to whatever else the machine does.
    constexpr int ROUNDS = 3;
    std::printf("%-14s %-9s %12s %10s   %s\n", "frames", "path", "frames/s", "MB/s",
                "(each round's frames/s)");
    const char* paths[] = {"agent", "forwarder", "direct"};
    for (const auto& sz : sizes) {
        if (!only.empty() && std::string_view(sz.name).find(only) == std::string_view::npos)
            continue;
        const std::string f = frame(sz.type, sz.bytes, 1);
        live->whole_frames(sz.whole);
        fwd->whole_frames(sz.whole);
        std::vector<double> rounds[3];
        // The agent's bridge thread, the forwarder's thread, the agent's cache thread (which
        // reads big tags frames while the bridge thread forwards them).
        std::int64_t cpu_ns[3] = {};
        for (int round = 0; round < ROUNDS; ++round) {
            for (int path = 0; path < 3; ++path) {
                sink.reset(false);
                const char* thread = path == 0 ? "bridge-loop" : "forwarder";
                const std::int64_t cpu0 = path < 2 ? thread_cpu_ns(thread) : 0;
                const std::int64_t cache0 = path == 0 ? thread_cpu_ns("runtime-cache") : 0;
                const auto t0 = Clock::now();
                if (path == 0) {
                    for (std::size_t i = 0; i < sz.count; ++i) send_agent(f);
                } else if (path == 1) {
                    for (std::size_t i = 0; i < sz.count; ++i) send_forwarder(f);
                } else {
                    std::thread sender([&] {
                        for (std::size_t i = 0; i < sz.count; ++i) send_direct(f);
                    });
                    sender.join();
                }
                if (!sink.wait(sz.count, 300s)) std::fprintf(stderr, "frames lost\n");
                if (path < 2) cpu_ns[path] += thread_cpu_ns(thread) - cpu0;
                if (path == 0) cpu_ns[2] += thread_cpu_ns("runtime-cache") - cache0;
                const double secs = std::chrono::duration<double>(sink.last - t0).count();
                rounds[path].push_back(static_cast<double>(sz.count) / secs);
            }
        }
        double rate[3] = {};
        for (int path = 0; path < 3; ++path) {
            rate[path] = pct(rounds[path], 0.5);
            std::string each;
            for (const double r : rounds[path]) each += " " + std::to_string(std::lround(r));
            std::printf("%-14s %-9s %12.0f %10.1f  %s\n", sz.name, paths[path], rate[path],
                        rate[path] * static_cast<double>(f.size()) / 1e6, each.c_str());
        }
        std::printf("%-14s agent/forwarder = %.0f %%, agent/direct = %.0f %%\n", sz.name,
                    100.0 * rate[0] / rate[1], 100.0 * rate[0] / rate[2]);
        const double frames = static_cast<double>(sz.count) * ROUNDS;
        std::printf("%-14s CPU per frame: agent's bridge thread %.1f us (+ its cache thread %.1f us), "
                    "forwarder's thread %.1f us\n",
                    sz.name, static_cast<double>(cpu_ns[0]) / frames / 1000.0,
                    static_cast<double>(cpu_ns[2]) / frames / 1000.0,
                    static_cast<double>(cpu_ns[1]) / frames / 1000.0);
    }

    // Latency at 1 000 frames/s, 200-byte tags frames.
    double p[3][2] = {};
    for (int path = 0; path < 3 && only.empty(); ++path) {
        sink.reset(true);
        auto next = Clock::now();
        for (int i = 0; i < 3000; ++i) {
            next += 1ms;
            std::this_thread::sleep_until(next);
            const std::string f = frame("tags", 200, now_ns());
            if (path == 0)
                send_agent(f);
            else if (path == 1)
                send_forwarder(f);
            else
                send_direct(f);
        }
        sink.wait(3000, 60s);
        std::lock_guard l(sink.mu);
        p[path][0] = pct(sink.latency_us, 0.50);
        p[path][1] = pct(sink.latency_us, 0.99);
        std::printf("latency %-9s p50 %8.1f us  p99 %8.1f us\n", paths[path], p[path][0],
                    p[path][1]);
    }
    if (only.empty())
        std::printf("added by the agent over the direct link: p50 %.1f us, p99 %.1f us\n",
                    p[0][0] - p[2][0], p[0][1] - p[2][1]);

    // Resident memory over a million small frames (the whole bench process, stand-ins included).
    const std::string small = frame("tags", 200, 1);
    std::printf("RSS before: %ld KiB\n", rss_kib("VmRSS:"));
    for (int round = 1; round <= 4 && only.empty(); ++round) {
        sink.reset(false);
        for (int i = 0; i < 250000; ++i) {
            send_agent(small);
            if (i % 20000 == 0)
                sink.wait(static_cast<std::size_t>(i) * 9 / 10,
                          60s);  // keep the runtime's queue short
        }
        sink.wait(250000, 120s);
        std::printf("RSS after %d x 250 000 frames: %ld KiB (peak %ld KiB)\n", round,
                    rss_kib("VmRSS:"), rss_kib("VmHWM:"));
    }
    node->stop();
    std::this_thread::sleep_for(200ms);
    loop.stop();
    loop.join_for(1s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come
    // --only TEXT: just the throughput rows whose name holds TEXT (for a profile of one case).
    std::string only, ca_dir = KC_BENCH_CA_DIR;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--only") only = argv[i + 1];
    // The agent's malloc settings are left out here: they are process-wide, and the stand-ins
    // in this process copy every megabyte frame into fresh strings, which under the agent's
    // trim setting gave back and faulted in their pages for each frame and throttled every path
    // alike (the agent's own pump allocates nothing per frame). agent_memory_bench measures the
    // settings on the real agent.
    {
        // A viewer joining a big plant: the snapshot of 100 000 cached tags.
        kc::bridge::TagCache cache;
        for (int i = 0; i < 100000; ++i)
            cache.set("Linea" + std::to_string(i % 40) + ".Tag" + std::to_string(i),
                      i % 3 ? std::to_string(i % 997) + ".25" : std::to_string(i));
        const bj_value vid = "v";
        const auto t0 = Clock::now();
        const std::string snap = kc::bridge::snapshot_tags(cache, &vid);
        const auto t1 = Clock::now();
        std::printf("snapshot of 100 000 tags: %.1f ms, %.1f MB\n",
                    std::chrono::duration<double, std::milli>(t1 - t0).count(),
                    static_cast<double>(snap.size()) / 1e6);
    }
    {
        // What the agent adds to a forwarder's work for each tags frame: the validating pass
        // and the cache updates, for the throughput rows' 64 KiB frame.
        const std::string f = frame("tags", 64 * 1024, 1);
        kc::bridge::TagCache cache;
        kc::json::TagsScan scan;
        // Best and median of nine batches: a virtual machine's neighbours show in single runs.
        std::vector<double> per_frame;
        for (int batch = 0; batch < 9; ++batch) {
            const int rounds = 300;
            const auto t0 = Clock::now();
            for (int i = 0; i < rounds; ++i) {
                kc::json::scan_tags(f, scan);
                for (const auto& [key, raw] : scan.members) cache.set(key, raw);
            }
            per_frame.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
                                rounds);
        }
        std::printf("ingest of a 64 KiB tags frame (%zu tags): best %.1f us, median %.1f us\n",
                    cache.size(), pct(per_frame, 0.0), pct(per_frame, 0.5));
    }
    for (const bool tls : {false, true}) {
        if (tls && ca_dir.empty()) {
            std::printf("\n(no TLS rows: this build has no test CA; build with the tests)\n");
            continue;
        }
        std::printf("\n== relay over %s\n", tls ? "TLS (the field's path)" : "plain WebSocket");
        if (const int r = run_paths(tls, ca_dir, only); r != 0) return r;
    }
    std::fflush(stdout);
    std::_Exit(0);
}
