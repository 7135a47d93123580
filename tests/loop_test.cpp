#include "net/loop.h"

#include "net/address_changes.h"
#include "net/blocking_pool.h"
#include "net/http_client.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kc::net::BridgeLoop;
using kc::net::StopEvent;

namespace {

// Runs a coroutine on a fresh loop thread and returns its result.
template <class T>
T run_on_loop(BridgeLoop& loop, std::function<asio::awaitable<T>()> body) {
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(
        loop.io(),
        [&]() -> asio::awaitable<void> {
            T value = co_await body();
            done.set_value(std::move(value));
        },
        asio::detached);
    return fut.get();
}

// The name the system shows for the calling thread.
std::string current_thread_name() {
#if defined(_WIN32)
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC f = kernel ? GetProcAddress(kernel, "GetThreadDescription") : nullptr;
    const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(f));
    PWSTR wide = nullptr;
    if (get == nullptr || FAILED(get(GetCurrentThread(), &wide)) || wide == nullptr) return {};
    std::string out;
    for (const wchar_t* c = wide; *c; ++c) out.push_back(static_cast<char>(*c));  // ASCII names
    LocalFree(wide);
    return out;
#else
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
#endif
}

}  // namespace

TEST(StopEvent, TimedWaitEndsAtItsDurationWhenNotSet) {
    BridgeLoop loop;
    loop.start();
    StopEvent stop(loop.executor());
    const auto t0 = kc::net::Clock::now();
    const bool set = run_on_loop<bool>(loop, [&]() { return stop.wait_for(30ms); });
    EXPECT_FALSE(set);
    EXPECT_GE(kc::net::Clock::now() - t0, 30ms);
}

TEST(StopEvent, SetFromAnotherThreadEndsEveryWaitAtOnce) {
    BridgeLoop loop;
    loop.start();
    StopEvent stop(loop.executor());
    std::atomic<int> woken{0};
    std::promise<void> all;
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            loop.io(),
            [&]() -> asio::awaitable<void> {
                const bool s = co_await stop.wait_for(std::chrono::hours(24));
                if (s && ++woken == 3) all.set_value();
            },
            asio::detached);
    }
    std::this_thread::sleep_for(20ms);  // let the waits begin
    EXPECT_FALSE(stop.is_set());
    std::thread([&] { stop.set(); }).join();
    EXPECT_EQ(all.get_future().wait_for(5s), std::future_status::ready);
    // A wait begun after the set returns at once, also the untimed one.
    EXPECT_TRUE(run_on_loop<bool>(loop, [&]() { return stop.wait_for(std::chrono::hours(24)); }));
    EXPECT_TRUE(run_on_loop<bool>(loop, [&]() -> asio::awaitable<bool> {
        co_await stop.wait();
        co_return true;
    }));
}

// A nudge ends the wait under way without setting the event; one that comes with no wait under
// way is kept for the next wait (a session that begins just before the manager waits), and for
// that one only.
TEST(StopEvent, ANudgeEndsTheWaitUnderWayOrTheNextOneOnly) {
    BridgeLoop loop;
    loop.start();
    StopEvent stop(loop.executor());
    std::promise<bool> first;
    asio::co_spawn(
        loop.io(),
        [&]() -> asio::awaitable<void> {
            first.set_value(co_await stop.wait_for(std::chrono::hours(24)));
        },
        asio::detached);
    std::this_thread::sleep_for(20ms);  // the wait has begun
    std::thread([&] { stop.nudge(); }).join();
    auto f = first.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(f.get());
    EXPECT_FALSE(stop.is_set());

    stop.nudge();
    std::this_thread::sleep_for(20ms);  // nobody waits meanwhile
    const auto t0 = kc::net::Clock::now();
    EXPECT_FALSE(run_on_loop<bool>(loop, [&]() { return stop.wait_for(std::chrono::hours(24)); }));
    EXPECT_LT(kc::net::Clock::now() - t0, 1s);
    EXPECT_FALSE(run_on_loop<bool>(loop, [&]() { return stop.wait_for(50ms); }));
    EXPECT_GE(kc::net::Clock::now() - t0, 50ms);  // the second wait ran its whole time
}

TEST(BridgeLoop, ScheduledWorkRunsOnTheNamedThreadInOrder) {
    BridgeLoop loop;
    loop.start();
    constexpr int per_thread = 2000;
    std::vector<int> seen_a, seen_b;  // touched only on the loop thread
    std::promise<std::string> name;
    auto posters = [&](std::vector<int>& seen) {
        return std::thread([&] {
            for (int i = 0; i < per_thread; ++i) loop.schedule([&seen, i] { seen.push_back(i); });
        });
    };
    std::thread a = posters(seen_a), b = posters(seen_b);
    a.join();
    b.join();
    loop.schedule([&] { name.set_value(current_thread_name()); });
    EXPECT_EQ(name.get_future().get(), "bridge-loop");
    ASSERT_EQ(seen_a.size(), static_cast<std::size_t>(per_thread));
    ASSERT_EQ(seen_b.size(), static_cast<std::size_t>(per_thread));
    for (int i = 0; i < per_thread; ++i) {
        EXPECT_EQ(seen_a[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(seen_b[static_cast<std::size_t>(i)], i);
    }
    loop.stop();
    EXPECT_TRUE(loop.join_for(2s));
}

TEST(BridgeLoop, AnEscapedExceptionDoesNotEndTheLoop) {
    BridgeLoop loop;
    loop.start();
    loop.schedule([] { throw std::runtime_error("task failed"); });
    std::promise<bool> after;
    loop.schedule([&] { after.set_value(true); });
    auto f = after.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(RunBlocking, ResultsExceptionsAndTheLoopKeepsRunning) {
    BridgeLoop loop;
    loop.start();
    std::atomic<int> ticks{0};
    std::thread::id worker_id, resumed_id, loop_id;
    loop.schedule([&] { loop_id = std::this_thread::get_id(); });

    const int r = run_on_loop<int>(loop, [&]() -> asio::awaitable<int> {
        // A timer on the loop fires while the blocking call holds its worker.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
                co_await t.async_wait(asio::use_awaitable);
                ++ticks;
            },
            asio::detached);
        auto job = [&] {
            worker_id = std::this_thread::get_id();
            std::this_thread::sleep_for(100ms);
            return ticks.load() + 41;
        };
        const int v = co_await kc::net::run_blocking(std::move(job));
        resumed_id = std::this_thread::get_id();
        co_return v;
    });
    EXPECT_EQ(r, 42);  // the loop's timer ran during the blocking call
    EXPECT_NE(worker_id, loop_id);
    EXPECT_EQ(resumed_id, loop_id);

    const std::string caught = run_on_loop<std::string>(loop, []() -> asio::awaitable<std::string> {
        try {
            auto job = []() -> int { throw std::runtime_error("rifiutato"); };
            co_await kc::net::run_blocking(std::move(job));
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "nothing thrown";
    });
    EXPECT_EQ(caught, "rifiutato");

    bool ran = false;
    EXPECT_TRUE(run_on_loop<bool>(loop, [&]() -> asio::awaitable<bool> {
        auto job = [&] { ran = true; };
        co_await kc::net::run_blocking(std::move(job));
        co_return ran;
    }));
}

TEST(RunBlocking, ACancelledTaskResumesAtOnceWithoutWaitingForTheCall) {
    BridgeLoop loop;
    loop.start();
    std::promise<std::string> outcome;
    asio::cancellation_signal signal;
    std::atomic<bool> call_ended{false};
    asio::post(loop.io(), [&] {
        asio::co_spawn(
            loop.io(),
            [&]() -> asio::awaitable<void> {
                try {
                    auto job = [&] {
                        std::this_thread::sleep_for(500ms);
                        call_ended = true;
                    };
                    co_await kc::net::run_blocking(std::move(job));
                    outcome.set_value("completed");
                } catch (const boost::system::system_error& e) {
                    outcome.set_value(e.code() == asio::error::operation_aborted ? "aborted"
                                                                                 : e.what());
                }
            },
            asio::bind_cancellation_slot(signal.slot(), asio::detached));
    });
    std::this_thread::sleep_for(50ms);
    const auto t0 = kc::net::Clock::now();
    asio::post(loop.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
    auto fut = outcome.get_future();
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "aborted");
    EXPECT_LT(kc::net::Clock::now() - t0, 300ms);
    EXPECT_FALSE(call_ended.load());  // the call itself was not waited for
    // The call still runs on the pool and posts to this loop when it ends: let it, before the
    // loop and the flag go away.
    const auto end = kc::net::Clock::now() + 2s;
    while (!call_ended.load() && kc::net::Clock::now() < end) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
}

TEST(RunBlocking, ACallThatOutlivesItsLoopLeavesTheDeadLoopAlone) {
    // A loop's owner need not wait for a blocking call, so a loop may be gone when its call ends:
    // the completion belongs to that loop and is left allocated on purpose, which must touch
    // nothing of the loop and which a sanitizer build's leak checker must not count.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        BridgeLoop loop;
        loop.start();
        asio::post(loop.io(), [&] {
            asio::co_spawn(
                loop.io(),
                [&]() -> asio::awaitable<void> {
                    auto job = [ended] {
                        std::this_thread::sleep_for(300ms);
                        ended->store(true);
                        return std::vector<std::string>{"a result the loop never takes"};
                    };
                    co_await kc::net::run_blocking(std::move(job));
                },
                asio::detached);
        });
        std::this_thread::sleep_for(50ms);
        loop.stop();
        ASSERT_TRUE(loop.join_for(2s));
    }
    const auto end = kc::net::Clock::now() + 2s;
    while (!ended->load() && kc::net::Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended->load());
    std::this_thread::sleep_for(100ms);  // the call finds its loop gone and leaves the result
}

// A loop of a context of its own (as --diagnose runs its checks) that gives up on a call still
// running and is destroyed: the destruction does not wait for the call (Windows' scheduler
// waited for its work for ever).
TEST(RunBlocking, AContextGoneBeforeItsCallDoesNotWaitForIt) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const auto t0 = kc::net::Clock::now();
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [ended]() -> asio::awaitable<void> {
                auto job = [ended] {
                    std::this_thread::sleep_for(1500ms);
                    ended->store(true);
                    return 1;
                };
                co_await kc::net::run_blocking(std::move(job));
            },
            asio::detached);
        io.run_for(100ms);
    }
    EXPECT_LT(kc::net::Clock::now() - t0, 1s);
    EXPECT_FALSE(ended->load());
    const auto end = kc::net::Clock::now() + 3s;
    while (!ended->load() && kc::net::Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended->load());
    std::this_thread::sleep_for(100ms);
}

TEST(TaskGroup, WaitReturnsOnlyOnceEveryTaskHasEndedAndPassesCancellationOn) {
    BridgeLoop loop;
    loop.start();
    StopEvent never(loop.executor());
    std::atomic<int> ended{0};
    std::promise<int> seen_at_return;
    asio::cancellation_signal owner_signal;
    asio::post(loop.io(), [&] {
        asio::co_spawn(
            loop.io(),
            [&]() -> asio::awaitable<void> {
                kc::net::TaskGroup group(co_await asio::this_coro::executor);
                for (int i = 0; i < 3; ++i) {
                    // Arguments, not captures: the frame outlives this statement.
                    group.spawn([](int n, std::atomic<int>& counter) -> asio::awaitable<void> {
                        struct Count {
                            std::atomic<int>& c;
                            ~Count() { ++c; }
                        } count{counter};
                        if (n == 0) co_return;  // one ends by itself
                        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
                        co_await t.async_wait(asio::use_awaitable);  // only a cancellation ends it
                    }(i, ended));
                }
                co_await group.wait();
                seen_at_return.set_value(ended.load());
            },
            asio::bind_cancellation_slot(owner_signal.slot(), asio::detached));
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ended.load(), 1);
    // Cancelling the owner reaches the tasks; the owner still waits for them to end.
    asio::post(loop.io(), [&] { owner_signal.emit(asio::cancellation_type::terminal); });
    auto fut = seen_at_return.get_future();
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(fut.get(), 3);
}

TEST(BlockingPool, ShutdownEndsBlockingRequestsInFlightAndRefusesNewWork) {
    // A server that takes the connection and never answers.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string url =
        "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    kc::net::HttpClient http(nullptr);
    std::promise<std::string> outcome;
    auto& pool = kc::net::BlockingPool::shared();
    ASSERT_TRUE(pool.post([&] {
        kc::net::HttpRequest r;
        r.url = url;
        r.timeout = 60s;
        try {
            http.request(r);
            outcome.set_value("answered");
        } catch (const kc::net::HttpError& e) {
            outcome.set_value(std::string("failed: ") + e.what());
        }
    }));
    std::this_thread::sleep_for(200ms);
    const auto t0 = kc::net::Clock::now();
    pool.shutdown();  // returns once the request has ended and the workers are joined
    EXPECT_LT(kc::net::Clock::now() - t0, 1s);
    auto fut = outcome.get_future();
    ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(fut.get().rfind("failed: ", 0), 0u);
    EXPECT_FALSE(pool.post([] {}));
    kc::net::HttpRequest late;
    late.url = url;
    EXPECT_THROW(http.request(late), kc::net::HttpError);
}

// The system's own address-change source: watching starts, and (in the test namespace, where an
// address may be added to loopback) an address that appears is reported on the loop. Under Wine
// only starting and ending the watch is checked.
TEST(AddressChanges, TheSystemSourceReportsAnAddressThatAppears) {
    BridgeLoop loop;
    loop.start();
    std::promise<std::thread::id> seen;
    std::atomic<bool> reported{false};
    std::unique_ptr<kc::net::AddressWatch> watch;
    std::promise<void> started;
    loop.schedule([&] {
        watch = kc::net::system_address_changes()(loop.executor(), [&] {
            if (!reported.exchange(true)) seen.set_value(std::this_thread::get_id());
        });
        started.set_value();
    });
    started.get_future().wait();
#if defined(__linux__)
    ASSERT_NE(watch, nullptr);
    const char* isolated = std::getenv("KC_ISOLATED");
    if (isolated != nullptr && std::string(isolated) == "netns") {
        ASSERT_EQ(std::system("ip addr add 127.0.0.77/32 dev lo"), 0);
        auto f = seen.get_future();
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        EXPECT_NE(f.get(), std::this_thread::get_id());  // on the loop, not here
        EXPECT_EQ(std::system("ip addr del 127.0.0.77/32 dev lo"), 0);
    }
#endif
    std::promise<void> ended;
    loop.schedule([&] {
        watch.reset();
        ended.set_value();
    });
    EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
}
