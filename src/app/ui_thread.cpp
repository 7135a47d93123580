#include "app/ui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kc::app {

void post_to_ui(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;  // no UI loop exists, or it has been torn down
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace kc::app
