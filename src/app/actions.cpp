#include "app/actions.h"

#include "base/assets.h"
#include "base/logging.h"
#include "base/scripts.h"
#include "ui/ui_thread.h"
#include "bridge/bridge_manager.h"
#include "net/loop.h"
#include "session/auth_client.h"
#include "ui/login_window.h"
#include "ui/tray_ui.h"

#include <QCoreApplication>

#include <fstream>
#include <stdexcept>

namespace kc::app {

namespace {

void write_file(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("impossibile scrivere " + file.string());
    out << content;
    out.close();
    if (!out) throw std::runtime_error("impossibile scrivere " + file.string());
}

}  // namespace

std::optional<std::string> _restart_script_bat(std::int64_t pid, const std::string& exe) {
    // The batch parser would expand a `%` in the path, even inside quotes.
    if (!scripts::batch_safe(exe)) return std::nullopt;
    const std::string p = std::to_string(pid);
    std::string s;
    for (const std::string& line : {
             std::string("@echo off"),
             std::string(":wait"),
             std::string("timeout /t 1 /nobreak >nul"),
             "tasklist /FI \"PID eq " + p + "\" 2>nul | find \"" + p + "\" >nul && goto wait",
             "start \"\" \"" + exe + "\"",
             std::string("del \"%~f0\""),
         })
        s += line + "\r\n";
    return s;
}

std::string _restart_script_sh(std::int64_t pid, const std::string& exe) {
    const std::string p = std::to_string(pid);
    // The script lives alone in a private folder and removes both when done.
    return "#!/bin/sh\n"
           "while kill -0 " +
           p + " 2>/dev/null; do sleep 1; done\n" + scripts::shell_quote(exe) + " >/dev/null 2>&1 &\n" +
           "rm -f -- \"$0\"\n" + "rmdir -- \"$(dirname -- \"$0\")\"\n";
}

std::filesystem::path _launch_restart(std::int64_t pid, const std::filesystem::path& exe,
                                      const std::filesystem::path& temp_dir) {
#if defined(_WIN32)
    const std::string exe_text = exe.string();  // throws for characters outside the code page
    const auto script = _restart_script_bat(pid, exe_text);
    if (!script)
        throw std::runtime_error(
            "percorso dell'eseguibile non adatto allo script (non ASCII o con %): " + exe_text);
    const std::filesystem::path file = temp_dir / RESTART_BAT;
    write_file(file, *script);
    scripts::start_detached(file);
    return file;
#else
    if (exe.empty()) throw std::runtime_error("percorso dell'eseguibile sconosciuto");
    // A fresh private folder: no fixed name in the shared temporary folder.
    const auto folder = scripts::make_private_dir(temp_dir, "kestrune_connect_restart.");
    const std::filesystem::path file = folder / RESTART_SH;
    write_file(file, _restart_script_sh(pid, exe.string()));  // run through sh: no exec bit
    scripts::start_detached(file);
    return file;
#endif
}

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
#if defined(_WIN32)
            const std::int64_t pid = static_cast<std::int64_t>(GetCurrentProcessId());
#else
            const std::int64_t pid = static_cast<std::int64_t>(::getpid());
#endif
            _launch_restart(pid, assets::executable_path(), std::filesystem::temp_directory_path());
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
