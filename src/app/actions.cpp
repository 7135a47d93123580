#include "app/actions.h"

#include "base/assets.h"
#include "base/logging.h"
#include "base/memory.h"
#include "desktop/restart.h"
#include "ui/ui_thread.h"
#include "bridge/bridge_manager.h"
#include "bridge/remote_control.h"
#include "net/loop.h"
#include "session/auth_client.h"
#include "ui/login_window.h"
#include "ui/tray_ui.h"

#include <QCoreApplication>
#include <QTimer>

namespace kc::app {

namespace {

// From the moment the tray sees the relay link up (it looks every 5 s): long enough for the
// runtime link and the first exchanges on both.
constexpr std::chrono::milliseconds REST_SETTLE{3000};

// Start-up's peaks (image work, TLS set-up, the sign-in) leave free heap behind: handed back.
void release_at_rest() { memory::release_free(); }

}  // namespace

Actions::Actions(std::shared_ptr<session::AuthState> auth, net::BridgeLoop& loop, RunMode mode)
    : _auth(std::move(auth)),
      _loop(loop),
      _mode(mode),
      _quit([] { QCoreApplication::quit(); }),
      _at_rest(release_at_rest),
      _rest_timer(std::make_unique<QTimer>()) {
    _rest_timer->setSingleShot(true);
    _rest_timer->setInterval(REST_SETTLE);
    // Stopped whenever the link is seen down, so a timeout always finds it up.
    QObject::connect(_rest_timer.get(), &QTimer::timeout, [this] {
        if (_at_rest) _at_rest();
    });
}

Actions::~Actions() = default;

void Actions::set_at_rest(std::chrono::milliseconds settle, std::function<void()> at_rest) {
    _rest_timer->setInterval(settle);
    _at_rest = std::move(at_rest);
}

void Actions::on_state_change() {
    if (_tray.load() == nullptr) return;
    ui::post_to_ui([this] {
        if (auto* tray = _tray.load()) tray->refresh();
        const bool online = get_status().online > 0;
        if (online && !_was_online) _rest_timer->start();
        if (!online) _rest_timer->stop();
        _was_online = online;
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
    if (_control) {
        const bridge::ControlState c = _control->state();
        s.remote_mode = std::string(bridge::mode_name(c.mode));
        s.remote_by_policy = c.source == bridge::ModeSource::Policy;
        if (c.grant_left) s.grant_seconds_left = c.grant_left->count();
    }
    return s;
}

void Actions::on_logout() {
    logging::connect().info("Uscita dall'account: %s", _auth->email().value_or(""));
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
    if (_manager) _manager->wake();
    if (auto* tray = _tray.load()) tray->refresh();
}

void Actions::on_admin_settings_changed() {
    ui::post_to_ui([this] {
        logging::connect().info(
            "Impostazioni dell'amministratore cambiate (servizio cloud o proxy): Kestrune "
            "Connect si riavvia per applicarle");
        on_restart();
    });
}

void Actions::on_update_offered(const std::string& version) {
    ui::post_to_ui([this, version] {
        if (auto* tray = _tray.load()) tray->set_update_available(QString::fromStdString(version));
    });
}

void Actions::on_session_not_kept(const std::string& why) {
    logging::connect().warning("Sessione non salvata, non sarà ripresa al prossimo avvio: %s", why);
    ui::post_to_ui([this, why] {
        if (auto* tray = _tray.load())
            tray->notify(QStringLiteral("Kestrune Connect"),
                         QString::fromStdString("Accesso eseguito, ma la sessione non sarà "
                                                "ripresa al prossimo avvio: " +
                                                why));
    });
}

}  // namespace kc::app
