#include "base/logging.h"
#include "app/quit_signals.h"
#include "ui/ui_thread.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace kc::app {
namespace {

int g_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int) {
    const int saved = errno;
    const char byte = 'q';
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void install_quit_signals() {
    // A peer that closes a socket must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    if (g_pipe[0] >= 0) return;
    if (::pipe(g_pipe) != 0) return;
    for (int fd : g_pipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void watch_quit_signals() {
    if (g_pipe[0] < 0 || QCoreApplication::instance() == nullptr) return;
    auto* notifier =
        new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char buf[16];
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
        ui::post_to_ui([] { QCoreApplication::quit(); });
    });
}

}  // namespace kc::app
