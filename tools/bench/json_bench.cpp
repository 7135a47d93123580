// Throughput of the wire reader and writer next to Boost.JSON's own parser and serializer, on
// a 1 MB tags frame and on 200-byte frames. Prints MB/s; judges nothing.
#include "json/wire.h"

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string tags_frame(std::size_t target_bytes) {
    std::string s = R"({"type": "tags", "values": {)";
    for (int i = 0; s.size() < target_bytes; ++i) {
        if (i) s += ", ";
        char buf[96];
        switch (i % 4) {
            case 0:
                std::snprintf(buf, sizeof buf, R"("Linea%d.Temperatura%05d": %d.%d)", i % 7, i,
                              i % 400, i % 10);
                break;
            case 1:
                std::snprintf(buf, sizeof buf, R"("Linea%d.Contatore%05d": %d)", i % 7, i, i * 37);
                break;
            case 2:
                std::snprintf(buf, sizeof buf, R"("Linea%d.Allarme%05d": %s)", i % 7, i,
                              i % 3 ? "false" : "true");
                break;
            default:
                std::snprintf(buf, sizeof buf, R"("Linea%d.Stato%05d": "Marcia \u00e8 ok")", i % 7,
                              i);
                break;
        }
        s += buf;
    }
    s += "}}";
    return s;
}

// Runs `fn` over `bytes` of input repeatedly for about half a second; returns MB/s.
double rate(std::size_t bytes, const std::function<void()>& fn) {
    fn();  // warm up
    std::size_t rounds = 0;
    const auto t0 = Clock::now();
    auto elapsed = Clock::duration::zero();
    while (elapsed < std::chrono::milliseconds(500)) {
        for (int i = 0; i < 8; ++i) fn();
        rounds += 8;
        elapsed = Clock::now() - t0;
    }
    const double secs = std::chrono::duration<double>(elapsed).count();
    return static_cast<double>(bytes) * static_cast<double>(rounds) / secs / 1e6;
}

volatile std::size_t sink;

void row(const char* what, std::size_t bytes, const std::function<void()>& ours,
         const std::function<void()>& boost) {
    const double a = rate(bytes, ours), b = rate(bytes, boost);
    std::printf("%-28s %10.1f MB/s   Boost.JSON %10.1f MB/s   ratio %.2f\n", what, a, b, b / a);
}

}  // namespace

int main() {
    const std::string big = tags_frame(1 << 20);
    std::vector<std::string> smalls;
    for (int i = 0; i < 1000; ++i) {
        std::string f =
            R"({"type": "tags", "values": {"Linea1.Temperatura": )" + std::to_string(20 + i % 10) +
            ".5" + R"(, "Linea1.Pressione": 3.25, "Linea1.Marcia": true, "Linea2.Contatore": )" +
            std::to_string(100000 + i) + R"(, "Linea2.Stato": "Pronto"}, "ts": 1718000000.125})";
        while (f.size() < 200) f.insert(f.size() - 1, " ");
        smalls.push_back(f);
    }
    std::size_t small_bytes = 0;
    for (const auto& f : smalls) small_bytes += f.size();

    std::printf("input: one tags frame of %zu bytes; %zu frames of %zu bytes\n", big.size(),
                smalls.size(), smalls[0].size());
    row(
        "read, 1 MB frame", big.size(),
        [&] { sink = kc::json::read_text(big)->as_object().size(); },
        [&] { sink = bj::parse(big).as_object().size(); });
    row(
        "read, 200-byte frames", small_bytes,
        [&] {
            for (const auto& f : smalls) sink = kc::json::read_text(f)->as_object().size();
        },
        [&] {
            for (const auto& f : smalls) sink = bj::parse(f).as_object().size();
        });

    const bj::value big_v = *kc::json::read_text(big);
    std::vector<bj::value> small_v;
    for (const auto& f : smalls) small_v.push_back(*kc::json::read_text(f));
    const std::size_t big_out = kc::json::write(big_v).size();
    row(
        "write, 1 MB frame", big_out, [&] { sink = kc::json::write(big_v).size(); },
        [&] { sink = bj::serialize(big_v).size(); });
    row(
        "write, 200-byte frames", small_bytes,
        [&] {
            for (const auto& v : small_v) sink = kc::json::write(v).size();
        },
        [&] {
            for (const auto& v : small_v) sink = bj::serialize(v).size();
        });
    std::printf("(ratio = Boost.JSON / ours; below 2 means within 2x of Boost.JSON)\n");
    return 0;
}
