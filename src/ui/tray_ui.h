// The notification-area icon: a badge on the logo tells the state, the menu carries the
// version lines, the status line and the commands. It knows nothing of the session or the
// bridge: it reads a status callback and hands every command to a callback.
#pragma once

#include "ui/status_summary.h"

#include <QImage>
#include <QObject>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kc::ui {

inline constexpr QRgb GREEN = qRgba(34, 197, 94, 255);
inline constexpr QRgb GRAY = qRgba(148, 163, 184, 255);
inline constexpr QRgb PURPLE = qRgba(139, 92, 246, 255);

// Windows cuts tooltips at 127 characters; longer ones end in "…".
inline constexpr int TOOLTIP_MAX = 127;
// How often a session without a system tray looks for one appearing.
inline constexpr int TRAY_WATCH_MS = 5000;

// The logo file the base logo is made from; set once before the first icon is made.
void set_logo_file(std::filesystem::path file);
// The logo file scaled to 64x64 (bicubic), or a transparent square when it cannot be read.
QImage _load_logo(const std::filesystem::path& file);
// The process-wide base logo: made on first use from the logo file, never reloaded.
const QImage& _base_logo();
// A new 64x64 icon: the base (copied) with the white ring and the badge disc set on it.
QImage _make_icon(QRgb badge, const QImage& base = _base_logo());
QString _truncate_tooltip(const QString& text);

class TrayUI : public QObject {
  public:
    using Action = std::function<void()>;
    using StatusReader = std::function<StatusSummary()>;

    TrayUI(Action on_login, Action on_logout, Action on_quit, StatusReader get_status,
           Action on_restart = {});
    ~TrayUI() override;

    // Adds the site-control entries below the status line: the mode's submenu (`choose` gets
    // "allow", "ask" or "deny") and, while a grant runs, its line and "Termina controllo
    // remoto". Once, before the tray runs.
    void set_remote_actions(std::function<void(std::string)> choose, Action end_grant);
    // A short message from the icon, where the platform shows one.
    void notify(const QString& title, const QString& text);

    // Badge, tooltip and menu from a fresh status. UI thread only.
    void refresh();
    // Shows the icon; without a system tray, keeps looking for one and shows it once it exists.
    void run_detached();
    // Removes the icon; a stopped tray is not started again.
    void stop();

    // What tells whether the platform has a system tray, and how often a trayless session
    // looks again (tests replace Qt's answer).
    void _set_tray_probe(std::function<bool()> probe, int interval_ms = TRAY_WATCH_MS);
    // A line under the version that says how this PC is run (a release IT has to install, the
    // settings the administrator fixed); shown as typed.
    void add_fixed_line(const QString& text);
    // The line "Aggiornamento disponibile: v…" under the version, made on the first call and
    // brought up to date after (a release IT has to install).
    void set_update_available(const QString& version);
    // The last notification asked for, shown or not (tests).
    QString _last_notice() const { return _notice; }

    // What is on screen, for the tests.
    QMenu* menu() const { return _menu.get(); }
    const QImage& image() const { return _image; }
    QString tooltip() const;
    bool shown() const;
    QSystemTrayIcon* icon() const { return _icon.get(); }

  private:
    QString _notice;
    QAction* _update_line = nullptr;
    void _update_menu();
    void _watch_for_tray();

    Action _on_login, _on_logout, _on_quit, _on_restart;
    StatusReader _get_status;
    std::function<bool()> _tray_available;
    std::unique_ptr<QMenu> _menu;
    std::unique_ptr<QSystemTrayIcon> _icon;
    QAction* _runtime_line = nullptr;
    QAction* _status_line = nullptr;
    QAction* _login_item = nullptr;
    QAction* _logout_item = nullptr;
    std::function<void(std::string)> _choose_remote;
    Action _end_grant;
    QMenu* _remote_menu = nullptr;  // owned by _menu
    QAction* _remote_item = nullptr;
    QAction* _remote_choices[3] = {nullptr, nullptr, nullptr};
    QAction* _grant_line = nullptr;
    QAction* _end_grant_item = nullptr;
    QImage _image;
    QTimer _tray_watch;
    bool _running = false;
    bool _stopped = false;
};

}  // namespace kc::ui
