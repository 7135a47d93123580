// The actions behind the tray menu, the manager's callbacks and the login window: the one
// place where the session, the manager, the tray and the login window meet. Each makes sure
// its work runs on the right thread: window and tray work is posted to the UI thread, node
// work is scheduled onto the bridge loop.
#pragma once

#include "base/run_mode.h"
#include "ui/status_summary.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kc::session {
class AuthState;
}
namespace kc::bridge {
class BridgeManager;
class RemoteControl;
}  // namespace kc::bridge
namespace kc::net {
class BridgeLoop;
}
class QTimer;

namespace kc::ui {
class TrayUI;
class LoginWindow;
}  // namespace kc::ui

namespace kc::app {

class Actions {
  public:
    Actions(std::shared_ptr<session::AuthState> auth, net::BridgeLoop& loop, RunMode mode);
    ~Actions();

    // Set during start-up, before the bridge thread and the tray run.
    void set_manager(bridge::BridgeManager* manager) { _manager = manager; }
    void set_tray(ui::TrayUI* tray) { _tray.store(tray); }
    void set_login(ui::LoginWindow* login) { _login.store(login); }
    // What the site lets remote viewers do: shown in the tray, chosen there.
    void set_control(std::shared_ptr<bridge::RemoteControl> control) {
        _control = std::move(control);
    }
    // How the UI loop is ended; the default quits the Qt application.
    void set_quit(std::function<void()> quit) { _quit = std::move(quit); }
    // What runs once the agent has come to rest: `settle` after the relay link comes up, and
    // again after each time it is lost and comes back. The default hands back the free heap
    // and the code pages that only start-up (or the reconnection) used.
    void set_at_rest(std::chrono::milliseconds settle, std::function<void()> at_rest);

    void on_state_change();
    void show_login();
    ui::StatusSummary get_status() const;
    void on_logout();
    void on_quit();
    void on_restart();
    void on_login_success();
    // The administrator changed the cloud address or the proxy: the agent starts again with
    // them (a development run only closes). Any thread.
    void on_admin_settings_changed();
    // A newer release the service offers an install IT updates: the tray's line. Any thread.
    void on_update_offered(const std::string& version);
    // The store refused the signed-in session's token: it holds for this run only. Any thread.
    void on_session_not_kept(const std::string& why);

  private:
    std::shared_ptr<session::AuthState> _auth;
    net::BridgeLoop& _loop;
    RunMode _mode;
    bridge::BridgeManager* _manager = nullptr;
    std::shared_ptr<bridge::RemoteControl> _control;
    std::atomic<ui::TrayUI*> _tray{nullptr};
    std::atomic<ui::LoginWindow*> _login{nullptr};
    std::function<void()> _quit;
    std::function<void()> _at_rest;
    std::unique_ptr<QTimer> _rest_timer;  // UI thread only, as is _was_online
    bool _was_online = false;
};

}  // namespace kc::app
