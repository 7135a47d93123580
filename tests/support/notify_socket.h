// systemd's notify socket, played by a test: a datagram socket bound at a path, and what came
// to it, each datagram with when it came.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kc::test {

class NotifySocket {
  public:
    using Heard = std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>>;

    explicit NotifySocket(const std::filesystem::path& path)
        : _fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (_fd < 0) return;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~NotifySocket() {
        if (_fd >= 0) ::close(_fd);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return _fd >= 0; }

    // The datagrams that come within `span`.
    Heard hear(std::chrono::milliseconds span) {
        Heard got;
        const auto end = std::chrono::steady_clock::now() + span;
        char buf[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
            if (n > 0)
                got.emplace_back(std::chrono::steady_clock::now(),
                                 std::string(buf, static_cast<std::size_t>(n)));
        }
        return got;
    }

  private:
    int _fd;
};

}  // namespace kc::test
