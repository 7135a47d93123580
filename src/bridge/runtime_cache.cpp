#include "bridge/runtime_cache.h"

#include "contracts/runtime.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

namespace kc::bridge {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace rt = kc::contracts::runtime;

namespace {

using namespace std::chrono_literals;

// How long a waiting loop task sleeps between looks should a nudge ever be missed.
constexpr auto WAKE_CHECK = 20ms;
// Buffers kept for the next copies: enough for a full queue of frames of this size.
constexpr std::size_t SPARE_MAX_CAPACITY = 128u * 1024;

}  // namespace

RuntimeCache::RuntimeCache(asio::any_io_executor loop) : _wake(std::move(loop)) {}

RuntimeCache::~RuntimeCache() {
    {
        std::lock_guard l(_mu);
        _ending = true;
    }
    _ready.notify_all();
    if (_thread.joinable()) _thread.join();
}

void RuntimeCache::read_fold(std::string_view data, bool text, Kind kind, kc::json::TagsScan& scan,
                             Fold& out) {
    out.what = Fold::Nothing;
    out.value = nullptr;
    // Tags frames are most of the traffic: one validating pass, their values kept as the text
    // they came in, nothing built.
    if (text && kind != Kind::AlarmsOrDrivers) {
        kc::json::scan_tags(data, scan);
        if (scan.kind == kc::json::TagsScan::Tags) {
            out.what = Fold::Tags;
            return;
        }
        if (scan.kind == kc::json::TagsScan::NotJson || !scan.type_is_text ||
            (scan.type != rt::FRAME_ALARMS && scan.type != rt::FRAME_DRIVERS))
            return;
    }
    auto v = text ? kc::json::read_text(data) : kc::json::read_binary(data);
    if (!v || !v->is_object()) return;
    bj::object& o = v->get_object();
    const bj::value* type = o.if_contains("type");
    if (type == nullptr || !type->is_string()) return;
    const std::string_view t = type->get_string();
    if (t == rt::FRAME_TAGS) {
        bj::value* values = o.if_contains(rt::M_VALUES);
        if (values == nullptr || !values->is_object()) return;
        out.what = Fold::TagValues;
        out.value = std::move(*values);
    } else if (t == rt::FRAME_ALARMS) {
        bj::value* active = o.if_contains(rt::M_ACTIVE);
        out.what = Fold::Alarms;
        out.value = kc::json::is_empty(active) ? bj::value(bj::array()) : std::move(*active);
    } else if (t == rt::FRAME_DRIVERS) {
        bj::value* status = o.if_contains(rt::M_STATUS);
        out.what = Fold::Drivers;
        out.value = kc::json::is_empty(status) ? bj::value(bj::array()) : std::move(*status);
    }
}

void RuntimeCache::_apply(Fold& fold, const kc::json::TagsScan& scan) {
    switch (fold.what) {
        case Fold::Nothing:
            break;
        case Fold::Tags:
            for (const auto& [key, raw] : scan.members) _contents._values.set(key, raw);
            break;
        case Fold::TagValues:
            // A frame read whole: its values go in as the wire form.
            for (const auto& entry : fold.value.get_object())
                _contents._values.set(entry.key(), kc::json::write(entry.value()));
            break;
        case Fold::Alarms:
            _contents._alarms = std::move(fold.value);
            break;
        case Fold::Drivers:
            _contents._drivers_status = std::move(fold.value);
            break;
    }
}

std::optional<RuntimeCache::Kind> RuntimeCache::_first_look(std::string_view data, bool text) {
    // Most frames are of types the cache ignores: find the type without reading the frame
    // whole. A frame whose first type is "tags" is read whole later, which finds the type that
    // counts: only other frames are looked through for a later "type".
    if (!text) return Kind::Unsure;
    const auto scan = kc::json::scan_type(data, rt::FRAME_TAGS);
    if (scan.kind == kc::json::TypeScan::Unsure) return Kind::Unsure;
    if (scan.kind == kc::json::TypeScan::NoTextType) return std::nullopt;
    if (scan.type == rt::FRAME_TAGS) return Kind::Tags;
    if (scan.type == rt::FRAME_ALARMS || scan.type == rt::FRAME_DRIVERS)
        return Kind::AlarmsOrDrivers;
    return std::nullopt;
}

void RuntimeCache::_fold_here(std::string_view data, bool text, Kind kind) {
    Fold fold;
    read_fold(data, text, kind, _scan, fold);
    std::lock_guard l(_mu);
    _apply(fold, _scan);
}

std::optional<RuntimeCache::Kind> RuntimeCache::update_now(std::string_view data, bool text) {
    const auto kind = _first_look(data, text);
    if (!kind) return std::nullopt;
    if (data.size() >= CACHE_OFFLOAD_MIN) return kind;
    {
        std::lock_guard l(_mu);
        if (_done != _handed) return kind;  // after the frames still waiting
    }
    _fold_here(data, text, *kind);
    return std::nullopt;
}

asio::awaitable<void> RuntimeCache::update(std::string_view data, bool text, Kind kind) {
    // A clear while this waits gives the frame up: it came from the runtime that was left.
    std::uint64_t generation, done;
    {
        std::lock_guard l(_mu);
        generation = _generation;
        done = _done;
    }
    auto cleared = [&] {
        std::lock_guard l(_mu);
        return _generation != generation;
    };
    if (data.size() > CACHE_OFFLOAD_MAX) {
        co_await settle();
        if (!cleared()) _fold_here(data, text, kind);
        co_return;
    }
    // A full queue is refilled once half of it is read: one wake-up for every few frames.
    if (_handed - done >= CACHE_QUEUE_MAX) {
        co_await _wait_for_done(_handed - CACHE_QUEUE_MAX / 2);
        if (cleared()) co_return;
    }
    {
        std::lock_guard l(_mu);
        if (!_thread.joinable()) {
            try {
                _thread = std::thread([this] { _run(); });
            } catch (const std::system_error&) {
                // No thread to be had: the loop reads its frames itself, as it did before.
            }
        }
        if (_thread.joinable()) {
            Pending p;
            if (!_spare.empty()) {
                p.data = std::move(_spare.back());
                _spare.pop_back();
            }
            p.data.assign(data);
            p.text = text;
            p.kind = kind;
            p.generation = generation;
            _queue.push_back(std::move(p));
            ++_handed;
        }
    }
    if (!_thread.joinable()) {
        _fold_here(data, text, kind);  // nothing was ever handed over: nothing to wait for
        co_return;
    }
    _ready.notify_one();
}

asio::awaitable<void> RuntimeCache::settle() {
    const std::uint64_t handed = _handed;
    co_await _wait_for_done(handed);
}

void RuntimeCache::clear() {
    std::lock_guard l(_mu);
    ++_generation;
    _done += _queue.size();
    _queue.clear();
    if (_wake_at != NO_WAKE) {
        _wake_at = NO_WAKE;
        _wake.nudge();  // the frames waited for are gone
    }
    _spare.clear();
    _contents = Contents{};
}

asio::awaitable<void> RuntimeCache::_wait_for_done(std::uint64_t count) {
    for (;;) {
        {
            std::lock_guard l(_mu);
            if (_done >= count) co_return;
            _wake_at = std::min(_wake_at, count);
        }
        co_await _wake.wait_for(WAKE_CHECK);
    }
}

void RuntimeCache::_run() {
    net::set_thread_name("runtime-cache");
    kc::json::TagsScan scan;  // the thread's own
    Fold fold;
    std::unique_lock l(_mu);
    for (;;) {
        _ready.wait(l, [this] { return _ending || !_queue.empty(); });
        if (_ending) return;
        Pending p = std::move(_queue.front());
        _queue.pop_front();
        l.unlock();
        // The reading, which is the cost, holds nothing: the loop may look at the cache
        // meanwhile.
        read_fold(p.data, p.text, p.kind, scan, fold);
        l.lock();
        if (p.generation == _generation) _apply(fold, scan);
        ++_done;
        if (p.data.capacity() <= SPARE_MAX_CAPACITY && _spare.size() < CACHE_QUEUE_MAX)
            _spare.push_back(std::move(p.data));
        if (_done >= _wake_at) {
            _wake_at = NO_WAKE;  // whoever still waits for more says so again
            l.unlock();
            _wake.nudge();
            l.lock();
        }
    }
}

}  // namespace kc::bridge
