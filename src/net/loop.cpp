#include "net/loop.h"

#include <boost/asio/redirect_error.hpp>

namespace kc::net {

StopEvent::StopEvent(asio::any_io_executor ex) : _state(std::make_shared<State>()) {
    _state->ex = std::move(ex);
}

void StopEvent::set() {
    _state->flag.store(true);
    // The waiters live on the loop, so they are woken there; the state outlives the hand-over.
    asio::post(_state->ex, [s = _state] {
        for (auto* t : s->waiters) t->cancel();
    });
}

asio::awaitable<bool> StopEvent::wait_until(Clock::time_point deadline) {
    if (_state->flag.load()) co_return true;
    auto state = _state;  // keeps the waiter set alive while this task waits
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    state->waiters.insert(&timer);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    state->waiters.erase(&timer);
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

BridgeLoop::BridgeLoop() : _work(asio::make_work_guard(_io)) {}

BridgeLoop::~BridgeLoop() {
    stop();
    if (_thread.joinable()) {
        if (!join_for(std::chrono::milliseconds(1000))) _thread.detach();
    }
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

void BridgeLoop::schedule(std::function<void()> fn) { asio::post(_io, std::move(fn)); }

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
