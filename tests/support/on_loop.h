// Runs one awaitable on a test's bridge loop and hands back its result (or its exception).
#pragma once

#include "net/loop.h"

#include <boost/asio/co_spawn.hpp>

#include <future>

namespace kc::test {

template <class T>
T on_loop(net::BridgeLoop& loop, boost::asio::awaitable<T> op) {
    std::promise<T> done;
    boost::asio::co_spawn(loop.io(), std::move(op), [&](std::exception_ptr e, T v) {
        if (e)
            done.set_exception(e);
        else
            done.set_value(std::move(v));
    });
    return done.get_future().get();
}

}  // namespace kc::test
