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
        for (auto* io : _calls) io->stop();
    }
    _pool.join();
}

bool BlockingPool::enter(boost::asio::io_context& io) {
    std::lock_guard lock(_mu);
    if (_closed.load()) return false;
    _calls.insert(&io);
    return true;
}

void BlockingPool::leave(boost::asio::io_context& io) {
    std::lock_guard lock(_mu);
    _calls.erase(&io);
}

}  // namespace kc::net
