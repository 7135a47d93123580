#include "app/quit_signals.h"
#include "ui/ui_thread.h"

#include <QCoreApplication>

#include <windows.h>

namespace kc::app {
namespace {

BOOL WINAPI on_console_event(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        ui::post_to_ui([] { QCoreApplication::quit(); });
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void install_quit_signals() {}

bool quit_requested() { return false; }

void end_early_watch() {}

void watch_quit_signals() { SetConsoleCtrlHandler(on_console_event, TRUE); }

}  // namespace kc::app
