#include "net/blocking_pool.h"

#include <boost/asio/post.hpp>

namespace kc::net {

BlockingPool& BlockingPool::shared() {
    static BlockingPool pool;
    return pool;
}

BlockingPool::BlockingPool() = default;

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::post(std::function<void()> fn) {
    if (_closed.load()) return false;
    boost::asio::post(_pool, std::move(fn));
    return true;
}

void BlockingPool::shutdown() {
    {
        std::lock_guard lock(_mu);
        _closed.store(true);
        for (auto& [call, stop] : _calls) stop();
    }
    _pool.join();
}

bool BlockingPool::enter(boost::asio::io_context& io) {
    return enter(&io, [&io] { io.stop(); });
}

void BlockingPool::leave(boost::asio::io_context& io) { leave(static_cast<const void*>(&io)); }

bool BlockingPool::enter(const void* call, std::function<void()> stop) {
    std::lock_guard lock(_mu);
    if (_closed.load()) return false;
    _calls.emplace(call, std::move(stop));
    return true;
}

void BlockingPool::leave(const void* call) {
    std::lock_guard lock(_mu);
    _calls.erase(call);
}

}  // namespace kc::net
