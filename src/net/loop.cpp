#include "net/loop.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>

#include <stdexcept>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KC_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KC_LEAK_CHECKER 1
#endif
#endif
#if defined(KC_LEAK_CHECKER)
#include <sanitizer/lsan_interface.h>
#endif

namespace kc::net {

namespace detail {

asio::execution_context::id PostGate::id;

std::shared_ptr<Gate> PostGate::of(const asio::any_io_executor& ex) {
    return asio::use_service<PostGate>(asio::query(ex, asio::execution::context))._gate;
}

void Gate::close_and_wait() {
    std::set<std::shared_ptr<HeldWork>> held;
    {
        std::unique_lock lock(_mu);
        _closed = true;
        _done.wait(lock, [this] { return _in_flight == 0; });
        held.swap(_held);
    }
    // Calls still running hold work the context's teardown would wait for: let go of it now,
    // while the context is still there (outside the lock: what the waiting tasks destroy may
    // post). Their results find the gate closed and are left.
    for (const auto& h : held) {
        if (h->drop) h->drop();
        h->drop = nullptr;
        h->guard.reset();
    }
}

std::shared_ptr<Gate::HeldWork> Gate::hold(const asio::any_io_executor& ex) {
    auto held = std::make_shared<HeldWork>();
    std::lock_guard lock(_mu);
    if (_closed) return held;  // the context is going: nothing to keep it for
    held->guard.emplace(asio::make_work_guard(ex));
    _held.insert(held);
    return held;
}

void Gate::release(const std::shared_ptr<HeldWork>& held) {
    std::lock_guard lock(_mu);
    if (_held.erase(held) > 0) {
        held->guard.reset();
        held->drop = nullptr;  // it owns the call: no cycle left behind
    }
}

}  // namespace detail

StopEvent::StopEvent(asio::any_io_executor ex) : _state(std::make_shared<State>()) {
    _state->ex = std::move(ex);
    _state->gate = detail::PostGate::of(_state->ex);  // taken now, while the loop is surely alive
}

void StopEvent::set() {
    _state->flag.store(true);
    // The waiters live on the loop, so they are woken there; the state outlives the hand-over.
    _state->gate->post(_state->ex, [s = _state] {
        for (auto* t : s->waiters) t->cancel();
    });
}

void StopEvent::nudge() {
    _state->nudged.store(true);
    _state->gate->post(_state->ex, [s = _state] {
        for (auto* t : s->waiters) t->cancel();
    });
}

asio::awaitable<bool> StopEvent::wait_until(Clock::time_point deadline) {
    if (_state->flag.load()) co_return true;
    if (_state->nudged.exchange(false)) co_return false;
    auto state = _state;  // keeps the waiter set alive while this task waits
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // Leaves the set however the wait ends, a cancellation's exception included.
    struct Waiter {
        State& s;
        asio::steady_timer* t;
        ~Waiter() { s.waiters.erase(t); }
    } waiter{*state, &timer};
    state->waiters.insert(&timer);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    state->nudged.store(false);  // this wait has seen it
    co_return state->flag.load();
}

asio::awaitable<bool> StopEvent::wait_for(Clock::duration d) {
    const auto now = Clock::now();
    const auto deadline = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
    const bool set = co_await wait_until(deadline);
    co_return set;
}

asio::awaitable<void> StopEvent::wait() {
    // Kept as plain statements: g++ 12 mishandles a co_await inside a loop condition.
    for (;;) {
        const bool set = co_await wait_until(Clock::time_point::max());
        if (set) co_return;
    }
}

BridgeLoop::BridgeLoop() : _work(asio::make_work_guard(_io)) {
    detail::PostGate::of(_io.get_executor());
}

namespace detail {

std::exception_ptr shut_down_error() {
    return std::make_exception_ptr(std::runtime_error("arresto in corso"));
}

std::exception_ptr cancelled_error() {
    return std::make_exception_ptr(
        boost::system::system_error(asio::error::operation_aborted, "run_blocking"));
}

void left_on_purpose(const void* p) {
#if defined(KC_LEAK_CHECKER)
    __lsan_ignore_object(p);
#else
    (void)p;
#endif
}

}  // namespace detail

TaskGroup::TaskGroup(asio::any_io_executor ex) : _ex(ex), _state(std::make_shared<State>(ex)) {}

void TaskGroup::spawn(asio::awaitable<void> task) {
    const std::uint64_t id = _state->next++;
    auto signal = std::make_shared<asio::cancellation_signal>();
    _state->tasks.emplace(id, signal);
    // The signal is held by the completion handler too: it outlives the slot bound to it.
    asio::co_spawn(_ex, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(),
                                                [state = _state, id, signal](std::exception_ptr) {
                                                    state->tasks.erase(id);
                                                    state->ended.cancel();
                                                }));
}

void TaskGroup::cancel() {
    // A copy: a task may end, and leave the map, while the signals are emitted.
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    for (auto& [id, s] : _state->tasks) signals.push_back(s);
    for (auto& s : signals) s->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskGroup::wait() {
    auto state = _state;
    // The owner waits for its tasks even when it is cancelled itself: a cancellation is passed
    // on to them, and the wait goes on until they have ended.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    bool passed_on = false;
    while (!state->tasks.empty()) {
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (!passed_on && cs.cancelled() != asio::cancellation_type::none) {
            passed_on = true;
            cancel();
        }
        boost::system::error_code ignored;
        co_await state->ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
}

BridgeLoop::~BridgeLoop() {
    // The loop's handlers never block, so the thread ends as soon as the loop is stopped; what
    // is still queued is destroyed with the io_context, after the thread.
    stop();
    if (_thread.joinable()) _thread.join();
}

void BridgeLoop::start() {
    _thread = std::thread([this] {
        set_thread_name("bridge-loop");
        for (;;) {
            try {
                _io.run();
                break;
            } catch (...) {
                // A task's escaped exception must not end the loop; keep serving the rest.
            }
        }
        std::lock_guard lock(_mu);
        _finished = true;
        _cv.notify_all();
    });
}

void BridgeLoop::schedule(std::function<void()> fn) {
    post_from_any_thread(_io.get_executor(), std::move(fn));
}

void BridgeLoop::stop() {
    _work.reset();
    _io.stop();
}

bool BridgeLoop::join_for(std::chrono::milliseconds limit) {
    if (!_thread.joinable()) return true;
    std::unique_lock lock(_mu);
    if (!_cv.wait_for(lock, limit, [this] { return _finished; })) return false;
    lock.unlock();
    _thread.join();
    return true;
}

}  // namespace kc::net
