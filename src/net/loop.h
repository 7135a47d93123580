// The bridge loop and the helpers every task on it uses: a stop event with timed waits, the
// hand-off of a blocking call to the blocking pool, task groups, and scheduling from other
// threads.
#pragma once

#include "net/blocking_pool.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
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

namespace detail {
class Gate;
}

// An event owned by one loop. `set` may be called from any thread; every wait on the loop
// returns at once when it is set, and waits begun after it return immediately.
class StopEvent {
  public:
    explicit StopEvent(asio::any_io_executor ex);

    void set();
    bool is_set() const { return _state->flag.load(); }
    // Ends the wait under way early without setting the event (it returns false); with none
    // under way, the next wait returns at once. From any thread.
    void nudge();

    // Waits for the duration or until set; true when the event is set.
    asio::awaitable<bool> wait_for(Clock::duration d);
    // Waits until set.
    asio::awaitable<void> wait();

  private:
    struct State {
        asio::any_io_executor ex;
        std::shared_ptr<detail::Gate> gate;
        std::atomic<bool> flag{false};
        std::atomic<bool> nudged{false};
        std::set<asio::steady_timer*> waiters;  // touched on the loop only
    };
    std::shared_ptr<State> _state;

    asio::awaitable<bool> wait_until(Clock::time_point deadline);
};

namespace detail {

// One blocking call awaited on a loop: its completion comes either from the worker (posted to
// the loop) or from a cancellation (on the loop); whichever comes first takes the handler.
template <class Handler, class... Args>
struct BlockingCall {
    std::optional<Handler> handler;
    asio::any_io_executor loop;

    void complete(Args... args) {
        if (!handler) return;
        auto h = std::move(*handler);
        handler.reset();
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(args)...);
    }
};

std::exception_ptr shut_down_error();
std::exception_ptr cancelled_error();
// Marks an object left allocated on purpose (see run_blocking), so the leak checker of a
// sanitizer build does not count it.
void left_on_purpose(const void* p);

// Keeps an execution context's teardown from overtaking a post made from another thread. asio
// wakes the loop's thread only after it has released its lock, so without this the loop could
// run the posted handler, and its owner destroy it, while the posting thread is still inside
// the wake-up. The context's shutdown waits for posts under way and refuses later ones.
class Gate {
  public:
    // Work a blocking call in flight holds for the context, so that its loop keeps running
    // until the result is in, and what waits for the result (`drop` destroys it). The gate lets
    // go of both when the context shuts down, on the thread that ends it and while it still
    // exists: a teardown never waits on a call (Windows' scheduler waits at shutdown for all
    // work, the waiting task's own included, for ever if the call never comes back).
    struct HeldWork {
        std::optional<asio::executor_work_guard<asio::any_io_executor>> guard;
        std::function<void()> drop;
    };
    std::shared_ptr<HeldWork> hold(const asio::any_io_executor& ex);
    // On the loop, once the call's result is handed over.
    void release(const std::shared_ptr<HeldWork>& held);

    // Posts `fn` to `ex`, the gate's own context; false, with `fn` not posted, once the context
    // is being torn down.
    template <class Fn>
    bool post(const asio::any_io_executor& ex, Fn&& fn) {
        {
            std::lock_guard lock(_mu);
            if (_closed) return false;
            ++_in_flight;
        }
        asio::post(ex, std::forward<Fn>(fn));
        std::lock_guard lock(_mu);
        --_in_flight;
        // Under the lock: the waiting teardown cannot go on before this returns.
        _done.notify_all();
        return true;
    }
    void close_and_wait();

  private:
    std::mutex _mu;
    std::condition_variable _done;
    int _in_flight = 0;
    bool _closed = false;
    std::set<std::shared_ptr<HeldWork>> _held;
};

// The gate lives as long as its last holder, so a thread that finishes after the context is
// gone still finds it, closed.
class PostGate : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit PostGate(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), _gate(std::make_shared<Gate>()) {}

    // The gate of the context behind `ex`, made on first use. Take it while the context is
    // surely alive (on its loop, or from its owner), and keep it for later posts.
    static std::shared_ptr<Gate> of(const asio::any_io_executor& ex);

  private:
    void shutdown() override { _gate->close_and_wait(); }
    std::shared_ptr<Gate> _gate;
};

}  // namespace detail

// Posts `fn` to `ex` from any thread, so that the context's teardown waits for the post to have
// returned; false (and `fn` dropped) once the context is being torn down.
template <class Fn>
bool post_from_any_thread(const asio::any_io_executor& ex, Fn&& fn) {
    return detail::PostGate::of(ex)->post(ex, std::forward<Fn>(fn));
}

// Runs `fn` on the shared blocking pool and resumes the awaiting task on its loop with the
// result (or the exception). The loop keeps running meanwhile. A cancelled task resumes at
// once with an `operation_aborted` error; the call's own result is then dropped.
//
// Callers: pass a named lambda (std::move(local)), not a temporary one. g++ 12 destroys
// temporaries of a co_await expression twice, which corrupts whatever they own. And `fn` must
// own what it uses (captures by value): a cancelled task does not wait for it.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto ex = co_await asio::this_coro::executor;
    auto initiation = [ex](auto handler, F f) {
        using H = decltype(handler);
        using Call = detail::BlockingCall<H, std::exception_ptr, std::optional<Value>>;
        auto call = std::make_shared<Call>();
        call->loop = ex;
        auto slot = asio::get_associated_cancellation_slot(handler);
        call->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
            slot.assign([call](asio::cancellation_type) {
                call->complete(detail::cancelled_error(), std::nullopt);
            });
        }
        auto gate = detail::PostGate::of(ex);
        auto held = gate->hold(ex);
        // At the context's shutdown the waiting task goes with it, as a pending operation's
        // handler would; nothing runs the call's result afterwards.
        held->drop = [call] {
            if (!call->handler) return;
            auto slot = asio::get_associated_cancellation_slot(*call->handler);
            if (slot.is_connected()) slot.clear();
            call->handler.reset();
        };
        const bool queued = BlockingPool::shared().post(
            [call, gate, f = std::move(f), held, ex]() mutable {
                std::exception_ptr ep;
                std::optional<Value> r;
                try {
                    if constexpr (std::is_void_v<R>) {
                        f();
                        r.emplace(true);
                    } else {
                        r.emplace(f());
                    }
                } catch (...) {
                    ep = std::current_exception();
                }
                // The held work travels with the completion and is let go on the loop, so this
                // thread never touches the loop after handing the result over. The exception
                // is moved too: its last owner is then the loop, never this thread racing the
                // loop's read of it.
                auto completion = [call, ep = std::move(ep), r = std::move(r), held,
                                   gate]() mutable {
                    gate->release(held);
                    call->complete(std::move(ep), std::move(r));
                };
                if (!gate->post(ex, std::move(completion))) {
                    // The loop is gone while its call ran (its owner did not wait for the
                    // pool): the completion, its guard and handler belong to that dead loop,
                    // and destroying them here would touch it. Leave them be.
                    detail::left_on_purpose(new decltype(completion)(std::move(completion)));
                }
            });
        if (!queued) {
            gate->release(held);
            asio::post(ex, [call] { call->complete(detail::shut_down_error(), std::nullopt); });
        }
    };
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(std::exception_ptr, std::optional<Value>)>(
        std::move(initiation), asio::use_awaitable, std::move(fn));
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Awaits `op` for at most `limit`: past it, `op` receives a terminal cancellation and the result
// is absent once it has ended. An exception of `op` is rethrown. T must be default-constructible.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, Clock::duration limit) {
    struct State {
        explicit State(asio::any_io_executor e) : timer(e) {}
        asio::steady_timer timer;
        asio::cancellation_signal cancel;
        bool done = false;
        std::exception_ptr error;
        std::optional<T> value;
    };
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_shared<State>(ex);
    s->timer.expires_after(limit);
    asio::co_spawn(ex, std::move(op),
                   asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr e, T v) {
                       s->done = true;
                       s->error = e;
                       if (!e) s->value.emplace(std::move(v));
                       s->timer.cancel();
                   }));
    boost::system::error_code ec;
    if (!s->done) co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!s->done) {
        // Past the limit, or this task was cancelled: end `op` and wait until it has.
        const bool timed_out = !ec;
        s->cancel.emit(asio::cancellation_type::terminal);
        while (!s->done) {
            s->timer.expires_at(Clock::time_point::max());
            co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // What `op` failed with after the limit is the cancellation itself.
        if (timed_out) co_return std::nullopt;
        if (s->error) std::rethrow_exception(s->error);
        co_return std::move(s->value);
    }
    if (s->error) std::rethrow_exception(s->error);
    co_return std::move(s->value);
}

// Tasks started together and ended together, owned by whoever starts them: `spawn` starts one
// on the loop, `cancel` delivers a terminal cancellation to whatever each one awaits, and
// `wait` returns once every one has ended. Loop thread only.
class TaskGroup {
  public:
    explicit TaskGroup(asio::any_io_executor ex);

    void spawn(asio::awaitable<void> task);
    void cancel();
    asio::awaitable<void> wait();
    std::size_t running() const { return _state->tasks.size(); }

  private:
    struct State {
        explicit State(asio::any_io_executor ex)
            : ended(ex, asio::steady_timer::time_point::max()) {}
        std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> tasks;
        std::uint64_t next = 0;
        asio::steady_timer ended;  // cancelled whenever a task ends
    };
    asio::any_io_executor _ex;
    std::shared_ptr<State> _state;
};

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
