// The runtime cache reads big frames on a thread of its own: whatever goes there, readers after
// `settle` must see exactly what folding every frame in order on the spot leaves, and a clear
// must drop what still waits.
#include "bridge/runtime_cache.h"
#include "json/wire.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace asio = boost::asio;
namespace bj = boost::json;
using kc::bridge::RuntimeCache;
using kc::bridge::TagCache;

namespace {

// A tags frame of about `size` bytes: "T" holds `t`, the filler tags of this frame's `round`.
std::string tags_frame(int t, std::size_t size, int round = 0) {
    std::string f = R"({"type": "tags", "values": {"T": )" + std::to_string(t);
    for (int i = 0; f.size() + 40 < size; ++i)
        f += ", \"Fill." + std::to_string(i) + "\": " + std::to_string(round * 1000 + i % 97);
    return f + "}}";
}

std::string alarms_frame(int id, std::size_t size) {
    std::string f =
        R"({"type": "alarms", "active": [{"id": )" + std::to_string(id) + R"(, "pad": ")";
    f.append(size > f.size() ? size - f.size() : 0, 'x');
    return f + "\"}]}";
}

struct Written {
    std::string values, alarms, drivers;
    bool operator==(const Written&) const = default;
};

Written written(const RuntimeCache& c) {
    return c.read([](const TagCache& v, const bj::value& a, const bj::value& d) {
        Written w;
        v.write_to(w.values);
        w.alarms = kc::json::write(a);
        w.drivers = kc::json::write(d);
        return w;
    });
}

// The same frames folded one by one on the spot, as a cache without a thread would.
Written folded_in_order(const std::vector<std::string>& frames) {
    TagCache values;
    bj::value alarms = bj::array(), drivers = bj::array();
    kc::json::TagsScan scan;
    for (const auto& f : frames) {
        RuntimeCache::Fold fold;
        RuntimeCache::read_fold(f, true, RuntimeCache::Kind::Unsure, scan, fold);
        if (fold.what == RuntimeCache::Fold::Tags)
            for (const auto& [k, raw] : scan.members) values.set(k, raw);
        if (fold.what == RuntimeCache::Fold::Alarms) alarms = fold.value;
        if (fold.what == RuntimeCache::Fold::Drivers) drivers = fold.value;
    }
    Written w;
    values.write_to(w.values);
    w.alarms = kc::json::write(alarms);
    w.drivers = kc::json::write(drivers);
    return w;
}

// Runs `body` as a task on a loop of its own until it ends.
template <class Body>
void on_loop(Body body) {
    asio::io_context io;
    auto done = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
    io.run();
    done.get();  // rethrows what the task threw
}

}  // namespace

TEST(RuntimeCache, FramesReadApartLeaveWhatFoldingThemInOrderLeaves) {
    // Big and small frames mixed, so that small ones arrive while big ones still wait.
    std::vector<std::string> frames;
    for (int i = 0; i < 60; ++i) {
        frames.push_back(tags_frame(i, 64 * 1024, i));
        if (i % 3 == 0) frames.push_back(tags_frame(-i, 100));
        if (i % 7 == 0) frames.push_back(alarms_frame(i, i % 2 ? 40 * 1024 : 50));
        if (i % 11 == 0)
            frames.push_back(R"({"type": "drivers", "status": [)" + std::to_string(i) + "]}");
        if (i % 13 == 0) frames.push_back(R"({"type": "trend", "values": {"T": "not cached"}})");
        // Bigger than a hand-over takes: read on the spot once the frames before it are in.
        if (i == 30) frames.push_back(tags_frame(8888, 300 * 1024, 9));
    }
    // Last of all, small, right behind a big one: it must not overtake it.
    frames.push_back(tags_frame(7777, 100));
    const Written expected = folded_in_order(frames);

    on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        RuntimeCache cache(ex);
        for (const auto& f : frames)
            if (!cache.update_now(f, true)) co_await cache.update(f, true);
        EXPECT_GT(cache.frames_handed_over(), 50u);  // the thread did read most big frames
        co_await cache.settle();
        EXPECT_EQ(written(cache), expected);
    });
}

TEST(RuntimeCache, ASettledReaderSeesTheLastFrameHandedIn) {
    on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        RuntimeCache cache(ex);
        for (int i = 0; i < 200; ++i) {
            const std::string f = tags_frame(i, 32 * 1024);
            if (!cache.update_now(f, true)) co_await cache.update(f, true);
            co_await cache.settle();
            const std::string values = written(cache).values;
            EXPECT_EQ(values.substr(0, values.find(',')), "{\"T\": " + std::to_string(i)) << i;
        }
    });
}

TEST(RuntimeCache, AClearDropsWhatStillWaitsAndLaterFramesCountAgain) {
    on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        RuntimeCache cache(ex);
        for (int round = 0; round < 20; ++round) {
            for (int i = 0; i < 6; ++i)
                co_await cache.update(tags_frame(i, 64 * 1024, round), true);
            co_await cache.update(alarms_frame(round, 20 * 1024), true);
            cache.clear();  // the thread may be reading one of them right now
            co_await cache.settle();
            EXPECT_EQ(written(cache), (Written{"{}", "[]", "[]"})) << round;
            const std::string after = tags_frame(round, 64 * 1024);
            co_await cache.update(after, true);
            co_await cache.settle();
            EXPECT_EQ(written(cache), folded_in_order({after})) << round;
            cache.clear();
        }
    });
}
