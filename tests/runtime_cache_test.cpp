// The runtime cache reads big frames on a thread of its own: whatever goes there, readers after
// `settle` must see exactly what folding every frame in order on the spot leaves, and a clear
// must drop what still waits.
#include "bridge/runtime_cache.h"
#include "json/wire.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace asio = boost::asio;
namespace bj = boost::json;
using kc::bridge::RuntimeCache;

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

// The cache once every frame handed in is folded in, in the wire form.
asio::awaitable<Written> written(RuntimeCache& c) {
    co_return co_await c.read_settled([](const RuntimeCache::Contents& contents) {
        Written w;
        contents._values.write_to(w.values);
        w.alarms = kc::json::write(contents._alarms);
        w.drivers = kc::json::write(contents._drivers_status);
        return w;
    });
}

// The same frames read whole one by one, as the cache's rules say, without the cache.
Written folded_in_order(const std::vector<std::string>& frames) {
    bj::object values;
    bj::value alarms = bj::array(), drivers = bj::array();
    for (const auto& f : frames) {
        auto v = kc::json::read_text(f);
        if (!v || !v->is_object()) continue;
        const bj::object& o = v->get_object();
        const bj::value* type = o.if_contains("type");
        if (type == nullptr || !type->is_string()) continue;
        if (type->get_string() == "tags") {
            if (const bj::value* vs = o.if_contains("values"); vs && vs->is_object())
                for (const auto& e : vs->get_object()) values[e.key()] = e.value();
        } else if (type->get_string() == "alarms") {
            const bj::value* a = o.if_contains("active");
            alarms = kc::json::is_empty(a) ? bj::value(bj::array()) : *a;
        } else if (type->get_string() == "drivers") {
            const bj::value* d = o.if_contains("status");
            drivers = kc::json::is_empty(d) ? bj::value(bj::array()) : *d;
        }
    }
    return {kc::json::write(values), kc::json::write(alarms), kc::json::write(drivers)};
}

// Hands one frame in the way the frame pump does.
asio::awaitable<void> hand_in(RuntimeCache& cache, const std::string& f) {
    if (const auto kind = cache.update_now(f, true)) co_await cache.update(f, true, *kind);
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
        for (const auto& f : frames) co_await hand_in(cache, f);
        EXPECT_GT(cache.frames_handed_over(), 50u);  // the thread did read most big frames
        const Written got = co_await written(cache);
        EXPECT_EQ(got, expected);
    });
}

TEST(RuntimeCache, ASettledReaderSeesTheLastFrameHandedIn) {
    on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        RuntimeCache cache(ex);
        for (int i = 0; i < 200; ++i) {
            co_await hand_in(cache, tags_frame(i, 32 * 1024));
            const std::string values = (co_await written(cache)).values;
            EXPECT_EQ(values.substr(0, values.find(',')), "{\"T\": " + std::to_string(i)) << i;
        }
    });
}

TEST(RuntimeCache, AClearDropsWhatStillWaitsAndLaterFramesCountAgain) {
    on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        RuntimeCache cache(ex);
        for (int round = 0; round < 20; ++round) {
            for (int i = 0; i < 6; ++i) co_await hand_in(cache, tags_frame(i, 64 * 1024, round));
            co_await hand_in(cache, alarms_frame(round, 20 * 1024));
            cache.clear();  // the thread may be reading one of them right now
            const Written cleared = co_await written(cache);
            EXPECT_EQ(cleared, (Written{"{}", "[]", "[]"})) << round;
            const std::string after = tags_frame(round, 64 * 1024);
            co_await hand_in(cache, after);
            const Written again = co_await written(cache);
            EXPECT_EQ(again, folded_in_order({after})) << round;
            cache.clear();
        }
    });
}

// A frame whose hand-in still waits (for room in the full queue, or for the frames before a big
// one) when the cache is cleared belongs to the runtime given up: it is never applied after the
// clear, so the next runtime's snapshot cannot show the last one's tags.
TEST(RuntimeCache, AFrameStillWaitingToBeHandedInIsDroppedByAClear) {
    on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        RuntimeCache cache(ex);
        for (int round = 0; round < 20; ++round) {
            for (const std::size_t last_size : {std::size_t{200 * 1024}, std::size_t{300 * 1024}}) {
                bool handed = false;
                // Made beforehand, so they come as fast as a pump hands them in.
                std::vector<std::string> frames;
                for (int i = 0; i < 4; ++i) frames.push_back(tags_frame(i, 250 * 1024, round));
                frames.push_back(tags_frame(5555, last_size, round));
                // Four frames fill the queue; the fifth (of the runtime being left) waits.
                asio::co_spawn(
                    ex,
                    [&]() -> asio::awaitable<void> {
                        for (const auto& f : frames) co_await hand_in(cache, f);
                        handed = true;
                    },
                    asio::detached);
                co_await asio::post(ex, asio::use_awaitable);  // the hand-ins run up to the wait
                cache.clear();
                asio::steady_timer t(ex);
                while (!handed) {
                    t.expires_after(std::chrono::milliseconds(1));
                    co_await t.async_wait(asio::use_awaitable);
                }
                const Written after = co_await written(cache);
                EXPECT_EQ(after.values.substr(0, 40), "{}") << round << " " << last_size;
            }
        }
    });
}
