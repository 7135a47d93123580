// The tray icon's pixels, its menu texts and visibility for every state, and its commands.
#include "ui/tray_ui.h"

#include "support/qt_app.h"
#include "support/test_paths.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kc::ui;

namespace {

const std::filesystem::path LOGO = std::filesystem::path(KC_ASSETS_DIR) / "logo.png";

struct Tray {
    Tray(bool with_restart = true) {
        kc::test::qt_app();
        set_logo_file(LOGO);
        auto count = [](int& n) { return [&n] { ++n; }; };
        tray = std::make_unique<TrayUI>(
            count(logins), count(logouts), count(quits),
            [this] {
                ++reads;
                return status;
            },
            with_restart ? TrayUI::Action(count(restarts)) : TrayUI::Action());
    }
    QList<QAction*> rows() const { return tray->menu()->actions(); }
    void open_menu() { Q_EMIT tray->menu()->aboutToShow(); }

    StatusSummary status;
    int logins = 0, logouts = 0, quits = 0, restarts = 0, reads = 0;
    std::unique_ptr<TrayUI> tray;
};

bool in_box(int x, int y) { return x >= 40 && x <= 62 && y >= 40 && y <= 62; }

}  // namespace

TEST(TrayIcon, BadgeColourWhiteRingAndUntouchedLogo) {
    Tray t;
    const QImage base = _base_logo();
    ASSERT_EQ(base.size(), QSize(64, 64));
    ASSERT_GT(qAlpha(base.pixel(20, 32)), 0);          // the real logo is there
    EXPECT_EQ(t.tray->image().pixel(51, 51), PURPLE);  // as constructed

    struct Case {
        StatusSummary s;
        QRgb badge;
    };
    const std::vector<Case> cases = {
        {{}, PURPLE},
        {{false, "a@b.it", 1, true, "2.0"}, PURPLE},
        {{true, "a@b.it", 0, true, "2.0"}, GRAY},
        {{true, "a@b.it", std::nullopt, false, std::nullopt}, GRAY},
        {{true, "a@b.it", 1, false, std::nullopt}, GREEN},
        {{true, "a@b.it", 1, true, "2.0"}, GREEN},
    };
    for (const Case& c : cases) {
        t.status = c.s;
        t.tray->refresh();
        const QImage& img = t.tray->image();
        ASSERT_EQ(img.size(), QSize(64, 64));
        for (QPoint p : {QPoint(51, 51), QPoint(44, 51), QPoint(58, 51), QPoint(51, 44)})
            EXPECT_EQ(img.pixel(p), c.badge) << p.x();
        for (QPoint p :
             {QPoint(41, 51), QPoint(61, 51), QPoint(51, 41), QPoint(51, 62), QPoint(40, 51)})
            EXPECT_EQ(img.pixel(p), qRgba(255, 255, 255, 255)) << p.x() << "," << p.y();
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                if (!in_box(x, y)) {
                    ASSERT_EQ(img.pixel(x, y), base.pixel(x, y)) << x << "," << y;
                }
        EXPECT_EQ(img.pixel(40, 40), base.pixel(40, 40));  // box corner, outside the disc
        EXPECT_EQ(img.pixel(63, 51), base.pixel(63, 51));  // one pixel left free
    }
    // The cached base is never drawn on.
    EXPECT_EQ(_base_logo(), base);
}

TEST(TrayIcon, UnreadableLogoGivesARingedBadgeOnTransparent) {
    kc::test::qt_app();
    const QImage base = _load_logo("/nonexistent/logo.png");
    ASSERT_EQ(base.size(), QSize(64, 64));
    const QImage icon = _make_icon(GREEN, base);
    EXPECT_EQ(icon.pixel(10, 10), 0u);
    EXPECT_EQ(icon.pixel(51, 51), GREEN);
    EXPECT_EQ(icon.pixel(41, 51), qRgba(255, 255, 255, 255));
    // A corrupt file behaves the same.
    const auto bad = std::filesystem::temp_directory_path() / "kc-corrupt-logo.png";
    { std::ofstream(bad) << "not a png"; }
    EXPECT_EQ(_load_logo(bad).pixel(20, 20), 0u);
    std::filesystem::remove(bad);
}

TEST(TrayMenu, TextsAndVisibilityForEveryState) {
    Tray t;
    struct Case {
        StatusSummary s;
        std::string runtime_line, status_line;
    };
    const std::vector<Case> cases = {
        {{}, "Runtime: nessuno agganciato", "Non connesso — accedi"},
        {{false, std::nullopt, 0, false, std::nullopt},
         "Runtime: nessuno agganciato",
         "Non connesso — accedi"},
        {{true, "op@example.com", 0, false, std::nullopt},
         "Runtime: nessuno agganciato",
         "op@example.com — connessione al cloud…"},
        {{true, "op@example.com", 0, true, "3.1.0"},
         "Runtime v3.1.0",
         "op@example.com — connessione al cloud…"},
        {{true, "op@example.com", 1, false, std::nullopt},
         "Runtime: nessuno agganciato",
         "op@example.com — online, nessun runtime in esecuzione"},
        {{true, "op@example.com", 1, true, "3.1.0"},
         "Runtime v3.1.0",
         "op@example.com — online, runtime attivo"},
        {{true, "op@example.com", 1, true, std::nullopt},
         "Runtime: versione sconosciuta (aggiornalo)",
         "op@example.com — online, runtime attivo"},
        {{true, "op@example.com", 1, true, ""},
         "Runtime: versione sconosciuta (aggiornalo)",
         "op@example.com — online, runtime attivo"},
        {{true, std::nullopt, 1, true, "3.1.0"}, "Runtime v3.1.0", " — online, runtime attivo"},
        {{true, "", 0, false, std::nullopt},
         "Runtime: nessuno agganciato",
         " — connessione al cloud…"},
    };
    for (const Case& c : cases) {
        t.status = c.s;
        t.open_menu();
        const auto rows = t.rows();
        ASSERT_EQ(rows.size(), 10);
        EXPECT_EQ(rows[1]->text().toStdString(), c.runtime_line);
        EXPECT_EQ(rows[3]->text().toStdString(), c.status_line);
        const bool in = c.s.logged_in.value_or(false);
        EXPECT_EQ(rows[5]->isVisible(), !in);
        EXPECT_EQ(rows[6]->isVisible(), in);

        t.tray->refresh();
        EXPECT_EQ(t.tray->tooltip().toStdString(), "Kestrune Connect — " + c.status_line);
    }
}

TEST(TrayMenu, AmpersandsFromOutsideShowAsTyped) {
    // An e-mail or runtime version may hold `&`, which a menu would take as a shortcut mark.
    Tray t;
    t.status = {true, "r&d@example.com", 1, true, "3.1&beta"};
    t.open_menu();
    const auto rows = t.rows();
    ASSERT_EQ(rows.size(), 10);
    EXPECT_EQ(rows[1]->text().toStdString(), "Runtime v3.1&&beta");
    EXPECT_EQ(rows[1]->iconText().toStdString(), "Runtime v3.1&beta");
    EXPECT_EQ(rows[3]->iconText().toStdString(), "r&d@example.com — online, runtime attivo");
    t.tray->refresh();
    EXPECT_EQ(t.tray->tooltip().toStdString(),
              "Kestrune Connect — r&d@example.com — online, runtime attivo");
}

// How the PC is run, under the version: a release IT has to install, the settings the
// administrator fixed. Fixed lines, never commands.
TEST(TrayMenu, LinesOfAMachineInstallSitUnderTheVersion) {
    Tray t;
    t.status = {true, "op@example.com", 1, true, "3.2"};
    t.tray->set_update_available(QStringLiteral("1.0.6"));
    t.tray->add_fixed_line(QStringLiteral("Impostati dall'amministratore: servizio cloud, proxy"));
    t.tray->set_update_available(QStringLiteral("1.0.7"));  // a later offer: the same line
    t.open_menu();
    const auto rows = t.rows();
    ASSERT_EQ(rows.size(), 12);
    EXPECT_EQ(rows[0]->text().toStdString(), "Kestrune Connect v1.0.5");
    EXPECT_EQ(rows[1]->iconText().toStdString(), "Aggiornamento disponibile: v1.0.7");
    EXPECT_EQ(rows[2]->iconText().toStdString(),
              "Impostati dall'amministratore: servizio cloud, proxy");
    EXPECT_FALSE(rows[1]->isEnabled());
    EXPECT_FALSE(rows[2]->isEnabled());
    EXPECT_EQ(rows[3]->text().toStdString(), "Runtime v3.2");
}

TEST(TrayMenu, OrderFlagsAndCommands) {
    Tray t;
    EXPECT_EQ(t.tray->tooltip(), "Kestrune Connect");
    EXPECT_EQ(t.tray->icon()->objectName(), "kestrune-connect");
    const auto rows = t.rows();
    ASSERT_EQ(rows.size(), 10);
    const std::vector<std::string> texts = {"Kestrune Connect v1.0.5",
                                            "",
                                            "",
                                            "",
                                            "",
                                            "Accedi…",
                                            "Esci dall'account",
                                            "Riavvia Kestrune Connect",
                                            "",
                                            "Chiudi Kestrune Connect"};
    const std::vector<bool> separators = {false, false, true,  false, true,
                                          false, false, false, true,  false};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(rows[i]->isSeparator(), separators[static_cast<std::size_t>(i)]) << i;
        if (!texts[static_cast<std::size_t>(i)].empty()) {
            EXPECT_EQ(rows[i]->text().toStdString(), texts[static_cast<std::size_t>(i)]);
        }
    }
    for (int i : {0, 1, 3}) EXPECT_FALSE(rows[i]->isEnabled()) << i;
    for (int i : {5, 7, 9}) EXPECT_TRUE(rows[i]->isEnabled()) << i;
    EXPECT_EQ(t.tray->menu()->defaultAction(), nullptr);

    EXPECT_FALSE(rows[6]->isVisible());  // hidden while signed out
    rows[5]->trigger();
    t.status.logged_in = true;
    t.open_menu();
    EXPECT_TRUE(rows[6]->isVisible());  // shown only now
    rows[6]->trigger();
    rows[7]->trigger();
    rows[9]->trigger();
    EXPECT_EQ(t.logins, 1);
    EXPECT_EQ(t.logouts, 1);
    EXPECT_EQ(t.restarts, 1);
    EXPECT_EQ(t.quits, 1);

    // Every opening reads the state anew.
    const int before = t.reads;
    t.open_menu();
    t.open_menu();
    EXPECT_GE(t.reads - before, 2);
}

TEST(TrayMenu, WithoutARestartActionTheEntryStaysAndDoesNothing) {
    Tray t(false);
    const auto rows = t.rows();
    EXPECT_TRUE(rows[7]->isVisible());
    rows[7]->trigger();
    EXPECT_EQ(t.quits + t.logins + t.logouts, 0);
}

TEST(TrayIcon, LongTooltipsAreShortenedAndNoTrayMeansWaitingForOne) {
    Tray t;
    t.status = {true, std::string(200, 'x') + "@example.com", 1, false, std::nullopt};
    t.tray->refresh();
    const QString tip = t.tray->tooltip();
    EXPECT_EQ(tip.size(), TOOLTIP_MAX);
    EXPECT_TRUE(tip.endsWith(QChar(0x2026)));
    EXPECT_TRUE(tip.startsWith("Kestrune Connect — xxx"));

    // The offscreen platform has no system tray: the icon is not shown and nothing fails.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    t.tray->run_detached();
    EXPECT_FALSE(t.tray->shown());
    t.tray->refresh();
    t.tray->stop();
    EXPECT_FALSE(t.tray->shown());
}

TEST(TrayIcon, ShowsOnceATrayAppears) {
    Tray t;
    bool available = false;
    t.tray->_set_tray_probe([&] { return available; }, 10);
    t.tray->run_detached();
    kc::test::pump_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(t.tray->shown());
    available = true;
    EXPECT_TRUE(kc::test::pump_until([&] { return t.tray->shown(); }));
    t.tray->stop();
    EXPECT_FALSE(t.tray->shown());

    // A stopped tray stays stopped even when a tray exists.
    Tray u;
    u.tray->_set_tray_probe([] { return false; }, 10);
    u.tray->run_detached();
    u.tray->stop();
    u.tray->_set_tray_probe([] { return true; }, 10);
    kc::test::pump_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(u.tray->shown());
}

// Site control below the status line: the mode's submenu (its three choices, the one in force
// checked, greyed out under a machine policy) and, while a grant runs, its time left and the
// command that ends it. The menu's original entries keep their order around them.
TEST(TrayMenu, RemoteCommandsSubmenuAndGrant) {
    Tray t;
    std::vector<std::string> chosen;
    int ended = 0;
    t.tray->set_remote_actions([&](std::string m) { chosen.push_back(std::move(m)); },
                               [&] { ++ended; });
    t.status = {true, "op@kestrune.it", 1, false, std::nullopt};
    t.status.remote_mode = "ask";
    t.status.remote_by_policy = false;
    t.open_menu();
    auto rows = t.rows();
    ASSERT_EQ(rows.size(), 13);
    EXPECT_EQ(rows[3]->text().toStdString(),
              "op@kestrune.it — online, nessun runtime in esecuzione");
    QAction* remote = rows[4];
    ASSERT_NE(remote->menu(), nullptr);
    EXPECT_EQ(remote->text().toStdString(), "Comandi remoti: su richiesta");
    EXPECT_TRUE(remote->menu()->isEnabled());
    const auto choices = remote->menu()->actions();
    ASSERT_EQ(choices.size(), 3);
    EXPECT_EQ(choices[0]->text().toStdString(), "Consentiti");
    EXPECT_EQ(choices[1]->text().toStdString(), "Su richiesta");
    EXPECT_EQ(choices[2]->text().toStdString(), "Solo monitoraggio");
    EXPECT_FALSE(choices[0]->isChecked());
    EXPECT_TRUE(choices[1]->isChecked());
    EXPECT_FALSE(rows[5]->isVisible());  // no grant, no grant lines
    EXPECT_FALSE(rows[6]->isVisible());
    EXPECT_TRUE(rows[7]->isSeparator());
    EXPECT_EQ(rows[9]->text().toStdString(), "Esci dall'account");
    choices[2]->trigger();
    choices[0]->trigger();
    EXPECT_EQ(chosen, (std::vector<std::string>{"deny", "allow"}));

    // A grant with 42 min 10 s left.
    t.status.grant_seconds_left = 42 * 60 + 10;
    t.open_menu();
    EXPECT_TRUE(rows[5]->isVisible());
    EXPECT_FALSE(rows[5]->isEnabled());
    EXPECT_EQ(rows[5]->text().toStdString(), "Controllo remoto consentito: ancora 43 min");
    EXPECT_TRUE(rows[6]->isVisible());
    EXPECT_EQ(rows[6]->text().toStdString(), "Termina controllo remoto");
    rows[6]->trigger();
    EXPECT_EQ(ended, 1);

    // Set by the administrator: shown so, and not to be changed here.
    t.status.remote_mode = "deny";
    t.status.remote_by_policy = true;
    t.status.grant_seconds_left.reset();
    t.open_menu();
    EXPECT_EQ(remote->text().toStdString(),
              "Comandi remoti: solo monitoraggio (impostato dall'amministratore)");
    EXPECT_FALSE(remote->menu()->isEnabled());
    EXPECT_TRUE(choices[2]->isChecked());
    EXPECT_FALSE(rows[5]->isVisible());
}
