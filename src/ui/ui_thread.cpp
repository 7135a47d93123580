#include "ui/ui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kc::ui {

void post_to_ui(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;  // no UI loop exists, or it has been torn down
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace kc::ui
