#include "base/logging.h"
#include "app/quit_signals.h"
#include "net/blocking_pool.h"
#include "ui/ui_thread.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace kc::app {
namespace {

int g_pipe[2] = {-1, -1};
int g_handover[2] = {-1, -1};  // written once the UI loop takes the signals over
std::atomic<bool> g_early_quit{false};
std::thread g_early;

// Before the UI loop: a signal ends every blocking call in flight (each fails at once) and is
// remembered for start-up to see. Ends when the UI loop takes over, leaving a signal that came
// meanwhile in the pipe for it.
void watch_early() {
    pollfd fds[2] = {{g_pipe[0], POLLIN, 0}, {g_handover[0], POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
            g_early_quit = true;
            net::BlockingPool::shared().shutdown();
            return;
        }
    }
}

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
    if (::pipe(g_handover) == 0) {
        for (int fd : g_handover) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        g_early = std::thread(watch_early);
    }
}

void end_early_watch() {
    if (!g_early.joinable()) return;
    const char byte = 'h';
    [[maybe_unused]] ssize_t n = ::write(g_handover[1], &byte, 1);
    g_early.join();
}

bool quit_requested() {
    if (!g_early_quit.load()) return false;
    end_early_watch();  // its shutdown of the blocking pool has finished
    return true;
}

void watch_quit_signals() {
    if (g_pipe[0] < 0 || QCoreApplication::instance() == nullptr) return;
    end_early_watch();
    if (g_early_quit) ui::post_to_ui([] { QCoreApplication::quit(); });
    auto* notifier =
        new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char buf[16];
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
        ui::post_to_ui([] { QCoreApplication::quit(); });
    });
}

void tell_running_agent() {}  // its terminal (standard error) has the line already

void on_second_start(std::function<void()>) {}

}  // namespace kc::app
