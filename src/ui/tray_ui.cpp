#include "ui/tray_ui.h"

#include "base/logging.h"
#include "base/version.h"
#include "ui/imaging.h"
#include "ui/qt_path.h"

#include <QAction>
#include <QActionGroup>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <mutex>

namespace kc::ui {

namespace {

std::mutex logo_mu;
std::filesystem::path logo_file;

std::string email_or_empty(const StatusSummary& s) { return s.email.value_or(""); }

// A menu takes `&` as the mark of a shortcut letter: texts that come from outside (an e-mail,
// a runtime version) show theirs as typed.
QString menu_text(const std::string& text) {
    return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

std::string _runtime_version_text(const StatusSummary& s) {
    if (!s.runtime.value_or(false)) return "Runtime: nessuno agganciato";
    if (s.runtime_version && !s.runtime_version->empty()) return "Runtime v" + *s.runtime_version;
    return "Runtime: versione sconosciuta (aggiornalo)";
}

std::string _status_text(const StatusSummary& s) {
    if (!s.logged_in.value_or(false)) return "Non connesso — accedi";
    const std::string email = email_or_empty(s);
    if (s.online.value_or(0) == 0) return email + " — connessione al cloud…";
    if (s.runtime.value_or(false)) return email + " — online, runtime attivo";
    return email + " — online, nessun runtime in esecuzione";
}

namespace {

constexpr const char* REMOTE_MODES[3] = {"allow", "ask", "deny"};
constexpr const char* REMOTE_WORDS[3] = {"consentiti", "su richiesta", "solo monitoraggio"};

}  // namespace

std::string _remote_mode_text(const StatusSummary& s) {
    std::string words = REMOTE_WORDS[0];
    for (int i = 0; i < 3; ++i)
        if (s.remote_mode && *s.remote_mode == REMOTE_MODES[i]) words = REMOTE_WORDS[i];
    std::string text = "Comandi remoti: " + words;
    if (s.remote_by_policy.value_or(false)) text += " (impostato dall'amministratore)";
    return text;
}

std::string _grant_text(const StatusSummary& s) {
    if (!s.grant_seconds_left) return {};
    const long long minutes = (*s.grant_seconds_left + 59) / 60;
    return "Controllo remoto consentito: ancora " + std::to_string(minutes) + " min";
}

void set_logo_file(std::filesystem::path file) {
    std::lock_guard l(logo_mu);
    logo_file = std::move(file);
}

QImage _load_logo(const std::filesystem::path& file) {
    QImageReader reader(qpath(file));
    const QImage img = reader.read();
    if (img.isNull()) {
        QImage blank(64, 64, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        return blank;
    }
    return imaging::resize(imaging::to_rgba(img), QSize(64, 64), imaging::Filter::Bicubic);
}

const QImage& _base_logo() {
    static const QImage base = [] {
        std::filesystem::path file;
        {
            std::lock_guard l(logo_mu);
            file = logo_file;
        }
        return _load_logo(file);
    }();
    return base;
}

QImage _make_icon(QRgb badge, const QImage& base) {
    QImage icon = imaging::to_rgba(base).copy();
    imaging::fill_ellipse(icon, QRect(QPoint(40, 40), QPoint(62, 62)), qRgba(255, 255, 255, 255));
    imaging::fill_ellipse(icon, QRect(QPoint(43, 43), QPoint(59, 59)), badge);
    return icon;
}

QString _truncate_tooltip(const QString& text) {
    if (text.size() <= TOOLTIP_MAX) return text;
    return text.left(TOOLTIP_MAX - 1) + QChar(0x2026);
}

TrayUI::TrayUI(Action on_login, Action on_logout, Action on_quit, StatusReader get_status,
               Action on_restart)
    : _on_login(std::move(on_login)),
      _on_logout(std::move(on_logout)),
      _on_quit(std::move(on_quit)),
      _on_restart(on_restart ? std::move(on_restart) : Action([] {})),
      _get_status(std::move(get_status)),
      _tray_available([] { return QSystemTrayIcon::isSystemTrayAvailable(); }),
      _menu(std::make_unique<QMenu>()),
      _icon(std::make_unique<QSystemTrayIcon>()) {
    _image = _make_icon(PURPLE);
    _icon->setIcon(QIcon(QPixmap::fromImage(_image)));
    _icon->setToolTip(QStringLiteral("Kestrune Connect"));
    // The platform name of the icon, where the tray facility shows one.
    _icon->setObjectName(QStringLiteral("kestrune-connect"));

    auto fixed = [this](const QString& text) {
        QAction* a = _menu->addAction(text);
        a->setEnabled(false);
        return a;
    };
    auto command = [this](const QString& text, Action* target) {
        QAction* a = _menu->addAction(text);
        QObject::connect(a, &QAction::triggered, this, [target] { (*target)(); });
        return a;
    };
    fixed(QStringLiteral("Kestrune Connect v") +
          QString::fromUtf8(version::VERSION.data(), version::VERSION.size()));
    _runtime_line = fixed(QString());
    _menu->addSeparator();
    _status_line = fixed(QString());
    _menu->addSeparator();
    _login_item = command(QStringLiteral("Accedi…"), &_on_login);
    _logout_item = command(QStringLiteral("Esci dall'account"), &_on_logout);
    command(QStringLiteral("Riavvia Kestrune Connect"), &_on_restart);
    _menu->addSeparator();
    command(QStringLiteral("Chiudi Kestrune Connect"), &_on_quit);
    _update_menu();
    // Texts and visibility are computed whenever the menu is about to be drawn.
    QObject::connect(_menu.get(), &QMenu::aboutToShow, this, [this] { _update_menu(); });
    _icon->setContextMenu(_menu.get());

    _tray_watch.setInterval(TRAY_WATCH_MS);
    QObject::connect(&_tray_watch, &QTimer::timeout, this, [this] { _watch_for_tray(); });
}

TrayUI::~TrayUI() {
    _tray_watch.stop();
    _icon->hide();
    _icon->setContextMenu(nullptr);
}

void TrayUI::set_remote_actions(std::function<void(std::string)> choose, Action end_grant) {
    if (_remote_item) return;
    _choose_remote = std::move(choose);
    _end_grant = std::move(end_grant);
    // Below the status line, before the separator that follows it.
    QAction* before = _menu->actions().value(_menu->actions().indexOf(_status_line) + 1);
    _remote_menu = new QMenu(_menu.get());
    auto* group = new QActionGroup(_remote_menu);
    group->setExclusive(true);
    for (int i = 0; i < 3; ++i) {
        QString label = QString::fromUtf8(REMOTE_WORDS[i]);
        label[0] = label[0].toUpper();
        QAction* a = _remote_menu->addAction(label);
        a->setCheckable(true);
        group->addAction(a);
        const std::string mode = REMOTE_MODES[i];
        QObject::connect(a, &QAction::triggered, this, [this, mode] {
            if (_choose_remote) _choose_remote(mode);
        });
        _remote_choices[i] = a;
    }
    _remote_item = _remote_menu->menuAction();
    _menu->insertAction(before, _remote_item);
    _grant_line = new QAction(_menu.get());
    _grant_line->setEnabled(false);
    _menu->insertAction(before, _grant_line);
    _end_grant_item = new QAction(QStringLiteral("Termina controllo remoto"), _menu.get());
    QObject::connect(_end_grant_item, &QAction::triggered, this, [this] {
        if (_end_grant) _end_grant();
    });
    _menu->insertAction(before, _end_grant_item);
    _update_menu();
}

void TrayUI::add_fixed_line(const QString& text) {
    auto* line = new QAction(menu_text(text.toStdString()), _menu.get());
    line->setEnabled(false);
    _menu->insertAction(_runtime_line, line);
}

void TrayUI::set_update_available(const QString& version) {
    const QString text = menu_text("Aggiornamento disponibile: v" + version.toStdString());
    if (_update_line) {
        _update_line->setText(text);
        return;
    }
    _update_line = new QAction(text, _menu.get());
    _update_line->setEnabled(false);
    _menu->insertAction(_runtime_line, _update_line);
}

void TrayUI::notify(const QString& title, const QString& text) {
    _notice = text;
    if (_icon->isVisible() && QSystemTrayIcon::supportsMessages())
        _icon->showMessage(title, text, QSystemTrayIcon::Warning, 10000);
}

void TrayUI::_update_menu() {
    // Each computed entry reads the status anew, as the facility would.
    _runtime_line->setText(menu_text(_runtime_version_text(_get_status())));
    _status_line->setText(menu_text(_status_text(_get_status())));
    _login_item->setVisible(!_get_status().logged_in.value_or(false));
    _logout_item->setVisible(_get_status().logged_in.value_or(false));
    if (_remote_item) {
        const StatusSummary s = _get_status();
        _remote_item->setText(menu_text(_remote_mode_text(s)));
        // A machine policy fixes the mode: the choices stay visible, greyed out.
        _remote_menu->setEnabled(!s.remote_by_policy.value_or(false));
        for (int i = 0; i < 3; ++i)
            _remote_choices[i]->setChecked(s.remote_mode.value_or("allow") == REMOTE_MODES[i]);
        const bool grant = s.grant_seconds_left.has_value();
        _grant_line->setText(menu_text(_grant_text(s)));
        _grant_line->setVisible(grant);
        _end_grant_item->setVisible(grant);
    }
}

void TrayUI::refresh() {
    const StatusSummary s = _get_status();
    QRgb badge = PURPLE;
    if (s.logged_in.value_or(false)) badge = s.online.value_or(0) > 0 ? GREEN : GRAY;
    _image = _make_icon(badge);
    _icon->setIcon(QIcon(QPixmap::fromImage(_image)));
    _icon->setToolTip(_truncate_tooltip(QStringLiteral("Kestrune Connect — ") +
                                        QString::fromStdString(_status_text(_get_status()))));
    try {
        _update_menu();
    } catch (...) {
        // A failed rebuild leaves the menu as it was; image and tooltip are already set.
    }
}

void TrayUI::_set_tray_probe(std::function<bool()> probe, int interval_ms) {
    _tray_available = std::move(probe);
    _tray_watch.setInterval(interval_ms);
}

QString TrayUI::tooltip() const { return _icon->toolTip(); }

bool TrayUI::shown() const { return _icon->isVisible(); }

void TrayUI::run_detached() {
    if (_stopped || _running) return;
    _running = true;
    if (_tray_available()) {
        _icon->show();
        return;
    }
    logging::connect().warning(
        "Area di notifica non disponibile: l'icona comparirà quando sarà disponibile");
    _tray_watch.start();
}

void TrayUI::_watch_for_tray() {
    if (_stopped || !_tray_available()) return;
    _tray_watch.stop();
    _icon->show();
    logging::connect().info("Area di notifica disponibile: icona mostrata");
}

void TrayUI::stop() {
    _stopped = true;
    _tray_watch.stop();
    _icon->hide();
}

}  // namespace kc::ui
