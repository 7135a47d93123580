#include "app/quit_signals.h"
#include "net/blocking_pool.h"
#include "ui/ui_thread.h"

#include <QCoreApplication>

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace kc::app {
namespace {

// The class of the agent's quit window: the installers find this user's agent by it (a window
// belongs to its session's desktop, so another user's agent is never found).
constexpr wchar_t QUIT_WINDOW_CLASS[] = L"KestruneConnect.Quit";
// How long a logoff may wait for the agent's bounded shutdown once it has been told.
constexpr DWORD END_SESSION_WAIT_MS = 4000;

std::mutex g_mu;
bool g_ui_watching = false;            // under g_mu
std::function<void()> g_second_start;  // under g_mu

// The message a second start sends to the running agent's quit window.
UINT second_start_message() {
    static const UINT id = RegisterWindowMessageW(L"KestruneConnect.SecondStart");
    return id;
}
std::atomic<bool> g_early_quit{false};

// A quit from taskkill, a logoff or the console. Before the UI loop watches it ends every
// blocking call in flight (the release check, its download) and is remembered for start-up to
// see; afterwards it asks the UI loop to quit.
void request_quit() {
    std::unique_lock l(g_mu);
    if (g_ui_watching) {
        l.unlock();
        ui::post_to_ui([] { QCoreApplication::quit(); });
        return;
    }
    if (g_early_quit.exchange(true)) return;
    net::BlockingPool::shared().shutdown();  // under the lock: quit_requested waits for it
}

LRESULT CALLBACK quit_window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message != 0 && message == second_start_message()) {
        std::function<void()> shown;
        {
            std::lock_guard lock(g_mu);
            shown = g_second_start;
        }
        if (shown) ui::post_to_ui(std::move(shown));
        return 0;
    }
    switch (message) {
        case WM_CLOSE:
            request_quit();
            return 0;
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            // The session ends once this returns: give the shutdown its time (the process ends
            // meanwhile, and this thread with it).
            if (w) {
                request_quit();
                Sleep(END_SESSION_WAIT_MS);
            }
            return 0;
        default:
            return DefWindowProcW(window, message, w, l);
    }
}

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            request_quit();
            return TRUE;
        default:
            return FALSE;
    }
}

// A hidden top-level window on a thread of its own, for the process's whole life: taskkill
// without /F and a logoff send their requests to top-level windows, and start-up has no other
// window to receive them.
void run_quit_window(std::promise<void>* ready) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = quit_window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = QUIT_WINDOW_CLASS;
    RegisterClassW(&wc);
    const HWND window = CreateWindowExW(0, QUIT_WINDOW_CLASS, L"Kestrune Connect", WS_OVERLAPPED, 0,
                                        0, 0, 0, nullptr, nullptr, instance, nullptr);
    ready->set_value();
    if (window == nullptr) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

}  // namespace

void install_quit_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        SetConsoleCtrlHandler(on_console_event, TRUE);
        std::promise<void> ready;
        auto made = ready.get_future();
        try {
            std::thread(run_quit_window, &ready).detach();
            made.wait();
        } catch (const std::system_error&) {
            // No thread: the agent still runs; only a forced end can stop it.
        }
    });
}

bool quit_requested() {
    std::lock_guard l(g_mu);
    return g_early_quit.load();
}

void end_early_watch() {}  // the quit window serves the UI loop too

void watch_quit_signals() {
    std::lock_guard l(g_mu);
    g_ui_watching = true;
    if (g_early_quit) ui::post_to_ui([] { QCoreApplication::quit(); });
}

void tell_running_agent() {
    // Every quit window but this process's own (made at start-up, before the lock was tried).
    EnumWindows(
        [](HWND window, LPARAM) -> BOOL {
            wchar_t name[64];
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            if (pid != GetCurrentProcessId() && GetClassNameW(window, name, 64) > 0 &&
                std::wcscmp(name, QUIT_WINDOW_CLASS) == 0)
                PostMessageW(window, second_start_message(), 0, 0);
            return TRUE;
        },
        0);
}

void on_second_start(std::function<void()> shown) {
    std::lock_guard l(g_mu);
    g_second_start = std::move(shown);
}

}  // namespace kc::app
