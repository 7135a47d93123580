// The bridge loop and the helpers every task on it uses: a stop event with timed waits, the
// hand-off of a blocking call to a worker thread, and scheduling from other threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace kc::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Names the calling thread (as far as the platform allows).
void set_thread_name(const std::string& name);

// An event owned by one loop. `set` may be called from any thread; every wait on the loop
// returns at once when it is set, and waits begun after it return immediately.
class StopEvent {
  public:
    explicit StopEvent(asio::any_io_executor ex);

    void set();
    bool is_set() const { return _state->flag.load(); }

    // Waits for the duration or until set; true when the event is set.
    asio::awaitable<bool> wait_for(Clock::duration d);
    // Waits until set.
    asio::awaitable<void> wait();

  private:
    struct State {
        asio::any_io_executor ex;
        std::atomic<bool> flag{false};
        std::set<asio::steady_timer*> waiters;  // touched on the loop only
    };
    std::shared_ptr<State> _state;

    asio::awaitable<bool> wait_until(Clock::time_point deadline);
};

// Runs `fn` on a worker thread of its own and resumes the awaiting task on its loop with the
// result (or the exception). The loop keeps running meanwhile.
//
// Callers: pass a named lambda (std::move(local)), not a temporary one. g++ 12 destroys
// temporaries of a co_await expression twice, which corrupts whatever they own.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    auto ex = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<R>) {
        auto initiation = [ex](auto handler, F f) {
            auto work = asio::make_work_guard(ex);
            std::thread([f = std::move(f), h = std::move(handler),
                         work = std::move(work)]() mutable {
                std::exception_ptr ep;
                try {
                    f();
                } catch (...) {
                    ep = std::current_exception();
                }
                auto target = work.get_executor();
                asio::post(target, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
            }).detach();
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            std::move(initiation), asio::use_awaitable, std::move(fn));
    } else {
        auto initiation = [ex](auto handler, F f) {
            auto work = asio::make_work_guard(ex);
            std::thread([f = std::move(f), h = std::move(handler),
                         work = std::move(work)]() mutable {
                std::exception_ptr ep;
                std::optional<R> r;
                try {
                    r.emplace(f());
                } catch (...) {
                    ep = std::current_exception();
                }
                auto target = work.get_executor();
                asio::post(target, [h = std::move(h), ep, r = std::move(r)]() mutable {
                    std::move(h)(ep, std::move(r));
                });
            }).detach();
        };
        auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                    void(std::exception_ptr, std::optional<R>)>(
            std::move(initiation), asio::use_awaitable, std::move(fn));
        co_return std::move(*result);
    }
}

// The single-threaded bridge loop and its background thread "bridge-loop".
class BridgeLoop {
  public:
    BridgeLoop();
    ~BridgeLoop();
    BridgeLoop(const BridgeLoop&) = delete;
    BridgeLoop& operator=(const BridgeLoop&) = delete;

    asio::io_context& io() { return _io; }
    asio::any_io_executor executor() { return _io.get_executor(); }

    // Starts the thread; it runs the loop until `stop`.
    void start();

    // Hands `fn` to the loop from any thread; runs there in the order handed over.
    void schedule(std::function<void()> fn);

    // Ends the loop from any thread.
    void stop();

    // Waits up to `limit` for the thread to end; true when it has ended (and was joined).
    bool join_for(std::chrono::milliseconds limit);

  private:
    asio::io_context _io{1};
    asio::executor_work_guard<asio::io_context::executor_type> _work;
    std::thread _thread;
    std::mutex _mu;
    std::condition_variable _cv;
    bool _finished = false;
};

}  // namespace kc::net
