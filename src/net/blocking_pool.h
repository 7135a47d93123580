// The one pool of worker threads for blocking calls (token refreshes, sign-in requests, the
// blocking first steps of discovery). It is joined at shutdown, so no thread outlives `main`.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <map>

namespace kc::net {

class BlockingPool {
  public:
    static constexpr int THREADS = 4;

    // The process-wide pool, made on first use.
    static BlockingPool& shared();

    BlockingPool();
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    boost::asio::thread_pool::executor_type executor() { return _pool.get_executor(); }

    // Queues `fn` on a worker; false (and `fn` not run) once the pool is shut down.
    bool post(std::function<void()> fn);

    // Ends every blocking network call in flight (each fails at once), refuses new work, and
    // joins the workers once what they run has returned. Timers on the pool must be stopped
    // first. Idempotent.
    void shutdown();
    bool is_shut_down() const { return _closed.load(); }

    // A blocking network call runs its own io_context; it is registered while it runs so that
    // `shutdown` can stop it. `enter` is false once the pool is shut down.
    bool enter(boost::asio::io_context& io);
    void leave(boost::asio::io_context& io);
    // A blocking call of another kind (a store call that may wait on the user) registers how
    // to end it; `stop` is called at most once, from the thread that shuts the pool down.
    bool enter(const void* call, std::function<void()> stop);
    void leave(const void* call);

  private:
    boost::asio::thread_pool _pool{THREADS};
    std::atomic<bool> _closed{false};
    std::mutex _mu;
    std::map<const void*, std::function<void()>> _calls;
};

}  // namespace kc::net
