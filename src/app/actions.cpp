#include "app/actions.h"

#include "base/assets.h"
#include "base/logging.h"
#include "desktop/restart.h"
#include "ui/ui_thread.h"
#include "bridge/bridge_manager.h"
#include "net/loop.h"
#include "session/auth_client.h"
#include "ui/login_window.h"
#include "ui/tray_ui.h"

#include <QCoreApplication>

namespace kc::app {

Actions::Actions(std::shared_ptr<session::AuthState> auth, net::BridgeLoop& loop, RunMode mode)
    : _auth(std::move(auth)), _loop(loop), _mode(mode), _quit([] { QCoreApplication::quit(); }) {}

void Actions::on_state_change() {
    if (_tray.load() == nullptr) return;
    ui::post_to_ui([this] {
        if (auto* tray = _tray.load()) tray->refresh();
    });
}

void Actions::show_login() {
    ui::post_to_ui([this] {
        if (auto* login = _login.load()) login->show();
    });
}

ui::StatusSummary Actions::get_status() const {
    const bridge::BridgeSummary bridges = _manager ? _manager->summary() : bridge::BridgeSummary{};
    ui::StatusSummary s;
    s.logged_in = _auth->logged_in();
    s.email = _auth->email();
    s.online = bridges.online;
    s.runtime = bridges.runtime;
    s.runtime_version = bridges.runtime_version;
    return s;
}

void Actions::on_logout() {
    _auth->logout();
    if (auto* manager = _manager) _loop.schedule([manager] { manager->stop_bridges(); });
    on_state_change();
    show_login();
}

void Actions::on_quit() {
    if (_manager) _manager->stop();
    if (auto* tray = _tray.load()) tray->stop();
    ui::post_to_ui(_quit);
}

void Actions::on_restart() {
    const auto& log = logging::connect();
    if (_mode == RunMode::Packaged) {
        try {
            desktop::_launch_restart(desktop::current_pid(), assets::executable_path(),
                                     std::filesystem::temp_directory_path());
            log.info("Riavvio di Kestrune Connect richiesto dal tray");
        } catch (const std::exception& e) {
            log.warning("Riavvio fallito, chiusura senza rilancio: %s", std::string(e.what()));
        }
    } else {
        log.info("Riavvio richiesto (dev): chiusura senza rilancio");
    }
    on_quit();
}

void Actions::on_login_success() {
    logging::connect().info("Login riuscito: %s", _auth->email().value_or(""));
    if (auto* tray = _tray.load()) tray->refresh();
}

}  // namespace kc::app
