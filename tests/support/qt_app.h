// One QApplication for a test program, made on first use on the main thread, and a wait that
// keeps the UI loop turning.
#pragma once

#include <QApplication>
#include <QThread>

#include <chrono>
#include <functional>

namespace kc::test {

inline QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "kestrune-ui-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

// A first base of fixtures holding widgets: the application exists before any member.
struct WithQt {
    WithQt() { qt_app(); }
};

// Runs the UI loop until `done` holds or `limit` passes; returns whether it held.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// Runs the UI loop for a while, to let late work arrive.
inline void pump_for(std::chrono::milliseconds d) {
    pump_until([] { return false; }, d);
}

}  // namespace kc::test
