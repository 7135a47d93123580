#pragma once

// A stream layer that reads ahead: one receive takes up to 64 KiB from the socket, and the
// WebSocket reads above it are served from that. Beast reads a frame's header and the rest of
// its payload separately, so a message sent as 4 KiB frames cost two system calls a frame;
// through this layer a burst of such frames costs one for each 64 KiB.
//
// Large reads (the rest of a big frame's payload) go straight to the caller's buffer when
// nothing is held, so big frames are not copied twice.

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

namespace kc::net {

template <class Next>
class ReadAhead {
  public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    // What one receive asks for; reads at least half of it bypass the buffer when it is empty.
    static constexpr std::size_t CAPACITY = 64 * 1024;

    template <class... Args>
    explicit ReadAhead(Args&&... args)
        : _next(std::forward<Args>(args)...),
          _held(std::make_unique<std::array<char, CAPACITY>>()) {}

    Next& next_layer() { return _next; }
    const Next& next_layer() const { return _next; }
    executor_type get_executor() { return _next.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) { _start_read(std::move(handler), b); }, token,
            buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return _next.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    Next _next;
    std::unique_ptr<std::array<char, CAPACITY>> _held;
    std::size_t _begin = 0, _end = 0;

    template <class Buffers>
    std::size_t _hand_out(const Buffers& b) {
        const std::size_t n = boost::asio::buffer_copy(
            b, boost::asio::const_buffer(_held->data() + _begin, _end - _begin));
        _begin += n;
        if (_begin == _end) _begin = _end = 0;
        return n;
    }

    // Completes the caller's read once the receive into the buffer is done. It carries the
    // caller's executor, allocator and cancellation slot, so the receive is handled (and
    // cancelled) as the read itself would be.
    template <class Handler, class Buffers>
    struct Filled {
        ReadAhead* self;
        Buffers buffers;
        Handler handler;

        using executor_type =
            boost::asio::associated_executor_t<Handler, typename ReadAhead::executor_type>;
        executor_type get_executor() const noexcept {
            return boost::asio::get_associated_executor(handler, self->_next.get_executor());
        }
        using allocator_type = boost::asio::associated_allocator_t<Handler>;
        allocator_type get_allocator() const noexcept {
            return boost::asio::get_associated_allocator(handler);
        }
        // A cancelled read (a link being stopped) cancels the receive under it.
        using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
        cancellation_slot_type get_cancellation_slot() const noexcept {
            return boost::asio::get_associated_cancellation_slot(handler);
        }

        void operator()(boost::beast::error_code ec, std::size_t n) {
            self->_begin = 0;
            self->_end = n;
            // Whatever arrived before an error is handed up first; the error comes next time.
            const std::size_t out = n > 0 ? self->_hand_out(buffers) : 0;
            std::move(handler)(out > 0 ? boost::beast::error_code{} : ec, out);
        }
    };

    template <class Handler, class Buffers>
    void _start_read(Handler handler, const Buffers& b) {
        const std::size_t wanted = boost::asio::buffer_size(b);
        if (_begin != _end || wanted == 0) {
            // Served from what is held, completed through the loop as any read is.
            const std::size_t n = _hand_out(b);
            auto ex = boost::asio::get_associated_executor(handler, _next.get_executor());
            boost::asio::post(ex, boost::beast::bind_front_handler(std::move(handler),
                                                                   boost::beast::error_code{}, n));
            return;
        }
        if (wanted >= CAPACITY / 2) {
            _next.async_read_some(b, std::move(handler));
            return;
        }
        _next.async_read_some(boost::asio::mutable_buffer(_held->data(), CAPACITY),
                              Filled<Handler, Buffers>{this, b, std::move(handler)});
    }
};

// Closing the WebSocket above tears the connection down below this layer: what is still held
// is of no use once the close frames have passed.
template <class Next>
void teardown(boost::beast::role_type role, ReadAhead<Next>& s, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, ReadAhead<Next>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace kc::net
