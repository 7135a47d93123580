// The runtime cache: the last value of every tag, the active alarms and the driver status, as
// the runtime's frames leave them.
//
// Reading a big tags frame costs more than forwarding it, so a frame of some size is read on
// the cache's own thread while the loop forwards it and goes on to the next one; small frames
// are read on the loop, where a hand-over would cost more than the reading. Frames are folded
// in the order they were handed in, and whoever looks at the cache first waits for every frame
// handed in before (`settle`): what it sees is what reading each frame before forwarding it
// would have left.
#pragma once

#include "bridge/tag_cache.h"
#include "json/wire.h"
#include "net/loop.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kc::bridge {

// Frames from this size up are read on the cache's thread: below it the copy and the two
// hand-overs cost about what reading the frame does.
inline constexpr std::size_t CACHE_OFFLOAD_MIN = 16u * 1024;
// Frames above this size are read on the loop, once everything before them is folded: no copy
// of them is made or kept.
inline constexpr std::size_t CACHE_OFFLOAD_MAX = 256u * 1024;
// Frames that may wait for the cache's thread; the frame pump waits for room beyond it, so a
// runtime that sends faster than its frames are read is slowed down as by a slow relay.
inline constexpr std::size_t CACHE_QUEUE_MAX = 4;

class RuntimeCache {
  public:
    // `loop` is the loop every call but `read` is made on.
    explicit RuntimeCache(boost::asio::any_io_executor loop);
    // Ends and joins the thread; frames still waiting are dropped.
    ~RuntimeCache();
    RuntimeCache(const RuntimeCache&) = delete;
    RuntimeCache& operator=(const RuntimeCache&) = delete;

    // What the first look at a text frame found, for a frame that can change the cache.
    enum class Kind { Unsure, Tags, AlarmsOrDrivers };

    // Folds one frame from the local link into the cache when that is done on the loop: a
    // small frame with nothing waiting before it, or one the cache ignores; nothing then.
    // Otherwise the frame is for `update`, with what this found of it.
    std::optional<Kind> update_now(std::string_view data, bool text);
    // Folds the frame, or hands it to the cache's thread, which folds it later, in order. The
    // frame's bytes need to last only until this returns; it waits only while the cache's
    // thread has CACHE_QUEUE_MAX frames to read, or for the frames before a big one.
    boost::asio::awaitable<void> update(std::string_view data, bool text, Kind kind);
    // Returns once every frame handed to `update` so far is folded in.
    boost::asio::awaitable<void> settle();
    // Empties the cache; frames handed in before and not yet folded are dropped.
    void clear();
    // Frames that went to the cache's thread so far.
    std::uint64_t frames_handed_over() const { return _handed; }

    // The runtime cache itself.
    struct Contents {
        TagCache _values;
        boost::json::value _alarms = boost::json::array();
        boost::json::value _drivers_status = boost::json::array();
    };
    // Once every frame handed in so far is folded in, calls f(contents) with the cache held
    // still and returns what it returns.
    template <class F>
    auto read_settled(F f) -> boost::asio::awaitable<decltype(f(std::declval<const Contents&>()))> {
        co_await settle();
        std::lock_guard l(_mu);
        co_return f(_contents);
    }

  private:
    // What one frame does to the cache, found without touching it.
    struct Fold {
        enum What { Nothing, Tags, TagValues, Alarms, Drivers } what = Nothing;
        // TagValues (a frame read whole): the "values" object; Alarms, Drivers: the new list.
        // Tags: the scan handed to `read_fold` holds the members.
        boost::json::value value;
    };
    static void read_fold(std::string_view data, bool text, Kind kind, kc::json::TagsScan& scan,
                          Fold& out);

    struct Pending {
        std::string data;
        bool text = true;
        Kind kind = Kind::Unsure;
        std::uint64_t generation = 0;
    };

    mutable std::mutex _mu;
    std::condition_variable _ready;  // for the thread: a frame waits, or the end
    // Guarded by _mu from here on.
    Contents _contents;
    std::deque<Pending> _queue;
    std::vector<std::string> _spare;  // buffers of folded frames, for the next copies
    std::uint64_t _generation = 0;    // moved on by `clear`: older frames are dropped
    std::uint64_t _done = 0;          // frames folded or dropped
    // The thread nudges the loop once `_done` reaches this: the least a waiting task needs.
    static constexpr std::uint64_t NO_WAKE = ~std::uint64_t{0};
    std::uint64_t _wake_at = NO_WAKE;
    bool _ending = false;

    std::uint64_t _handed = 0;  // frames handed in; the loop's own
    kc::json::TagsScan _scan;   // the loop's, for the frames it reads itself
    net::StopEvent _wake;       // nudged by the thread for waiting loop tasks
    std::thread _thread;        // started with the first frame it is to read

    // Nothing for a frame that cannot change the cache; else what kind of frame it is.
    static std::optional<Kind> _first_look(std::string_view data, bool text);
    void _fold_here(std::string_view data, bool text, Kind kind);
    void _apply(Fold& fold, const kc::json::TagsScan& scan);  // under _mu
    void _run();
    // Returns once `_done` reaches `count`; at once when it already has.
    boost::asio::awaitable<void> _wait_for_done(std::uint64_t count);
};

}  // namespace kc::bridge
