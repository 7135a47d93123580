#include "desktop/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kc::desktop {

namespace {

// The datagram socket of systemd's notify protocol: a path, or an abstract name after "@".
class SocketNotifier final : public ServiceNotifier {
  public:
    SocketNotifier(const std::string& where, std::optional<std::chrono::microseconds> watchdog)
        : _watchdog(watchdog) {
        if (where.size() >= sizeof _address.sun_path) return;
        _address.sun_family = AF_UNIX;
        std::memcpy(_address.sun_path, where.data(), where.size());
        if (where[0] == '@') _address.sun_path[0] = '\0';
        _length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
        _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~SocketNotifier() override {
        if (_fd >= 0) ::close(_fd);
    }
    SocketNotifier(const SocketNotifier&) = delete;
    SocketNotifier& operator=(const SocketNotifier&) = delete;

    bool send(std::string_view state) override {
        if (_fd < 0) return false;
        // Never waits: a manager that does not read its socket (a full queue) must not hold
        // the bridge loop, which feeds the watchdog; a notice it missed is sent again.
        return ::sendto(_fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&_address),
                        _length) == static_cast<ssize_t>(state.size());
    }
    std::optional<std::chrono::microseconds> watchdog() const override { return _watchdog; }

  private:
    int _fd = -1;
    sockaddr_un _address{};
    socklen_t _length = 0;
    std::optional<std::chrono::microseconds> _watchdog;
};

}  // namespace

std::unique_ptr<ServiceNotifier> ServiceNotifier::from_environment() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || (socket[0] != '/' && socket[0] != '@')) return nullptr;
    std::optional<std::chrono::microseconds> watchdog;
    if (const char* usec = std::getenv("WATCHDOG_USEC")) {
        // Meant for this process unless WATCHDOG_PID names another.
        const char* pid = std::getenv("WATCHDOG_PID");
        const long long us = std::atoll(usec);
        if (us > 0 && (pid == nullptr || std::atoll(pid) == static_cast<long long>(::getpid())))
            watchdog = std::chrono::microseconds(us);
    }
    return std::make_unique<SocketNotifier>(socket, watchdog);
}

bool under_service_manager() {
    const char* invocation = std::getenv("INVOCATION_ID");
    const char* notify = std::getenv("NOTIFY_SOCKET");
    return (invocation != nullptr && *invocation != '\0') || (notify != nullptr && *notify != '\0');
}

}  // namespace kc::desktop
