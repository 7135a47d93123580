#include "net/address_changes.h"

#include <boost/asio/post.hpp>

#if defined(__linux__)
#include <boost/asio/posix/stream_descriptor.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#endif

namespace kc::net {

#if defined(__linux__)

namespace {

// A netlink socket subscribed to address changes, read on the loop.
class NetlinkWatch final : public AddressWatch {
  public:
    NetlinkWatch(boost::asio::any_io_executor ex, int fd, std::function<void()> on_change)
        : _state(std::make_shared<State>(ex, fd, std::move(on_change))) {
        read(_state);
    }
    ~NetlinkWatch() override {
        boost::system::error_code ignored;
        _state->stream.cancel(ignored);
        _state->stream.close(ignored);
    }

  private:
    struct State {
        State(boost::asio::any_io_executor ex, int fd, std::function<void()> f)
            : stream(ex, fd), on_change(std::move(f)) {}
        boost::asio::posix::stream_descriptor stream;
        std::function<void()> on_change;
        std::array<char, 8192> buf{};
    };
    static void read(std::shared_ptr<State> s) {
        auto& stream = s->stream;
        auto& buf = s->buf;
        stream.async_read_some(boost::asio::buffer(buf), [s = std::move(s)](
                                                            boost::system::error_code ec,
                                                            std::size_t n) mutable {
            if (ec) return;  // closed, or the socket failed: no more notifications
            bool changed = false;
            auto len = static_cast<unsigned int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(s->buf.data()); NLMSG_OK(h, len);
                 h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
            }
            if (changed && s->on_change) s->on_change();
            read(std::move(s));
        });
    }
    std::shared_ptr<State> _state;
};

}  // namespace

AddressChanges system_address_changes() {
    return [](boost::asio::any_io_executor ex,
              std::function<void()> on_change) -> std::unique_ptr<AddressWatch> {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0) return nullptr;
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<NetlinkWatch>(ex, fd, std::move(on_change));
    };
}

#else

AddressChanges system_address_changes() {
    return [](boost::asio::any_io_executor, std::function<void()>) {
        return std::unique_ptr<AddressWatch>();
    };
}

#endif

}  // namespace kc::net
