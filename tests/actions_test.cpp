// The application actions: the status record, and the whole sign-in
// road through the real login window, manager, node and tray against the stand-in cloud.
#include "app/actions.h"

#include "base/logging.h"
#include "bridge/bridge_manager.h"
#include "net/loop.h"
#include "standins/cloud_standin.h"
#include "support/fake_vault.h"
#include "support/node_fixture.h"
#include "support/process.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "ui/login_window.h"
#include "ui/tray_ui.h"
#include "support/test_paths.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <fstream>

using namespace std::chrono_literals;
using kc::test::pump_until;
using kc::test::read_file;
using kc::test::TempDir;

namespace {

// The pieces start-up wires together, in its order, with short timings.
struct App : kc::test::WithQt {
    explicit App(kc::RunMode mode = kc::RunMode::Development) : actions(nullptr) {
        kc::test::qt_app();
        kc::logging::_setup_logging(log_dir / "connect.log", false);
        cloud.add_account("operatore@example.com", {"kestrune", std::nullopt, true});
        cfg = kc::config::defaults();
        cfg["machine_node_id"] = kc::test::TEST_NODE_ID;
        auth = std::make_shared<kc::session::AuthState>(cloud.base_url(), kc::test::test_http(),
                                                        vault);
        actions = std::make_unique<kc::app::Actions>(auth, loop, mode);
        actions->set_quit([this] { ++quits; });
        kc::bridge::ManagerTimings timings;
        timings.tick = 200ms;
        timings.node = kc::test::fast_node_timings();
        manager = std::make_unique<kc::bridge::BridgeManager>(
            loop.executor(), auth, cfg, kc::test::test_http(),
            [this] { actions->on_state_change(); }, [this] { actions->show_login(); }, timings);
        actions->set_manager(manager.get());
        const std::filesystem::path assets = KC_ASSETS_DIR;
        kc::ui::set_logo_file(assets / "logo.png");
        tray = std::make_unique<kc::ui::TrayUI>(
            [this] { actions->show_login(); }, [this] { actions->on_logout(); },
            [this] { actions->on_quit(); }, [this] { return actions->get_status(); },
            [this] { actions->on_restart(); });
        actions->set_tray(tray.get());
        // As on a desktop with a system tray, so quitting has an icon to take down.
        tray->_set_tray_probe([] { return true; });
        tray->run_detached();
        login = std::make_unique<kc::ui::LoginWindow>(
            &root, auth, [this] { actions->on_login_success(); },
            kc::ui::LoginAssets{assets / "auth-hero.png", assets / "logo.png", {}});
        actions->set_login(login.get());
    }
    void start() {
        boost::asio::co_spawn(loop.io(), manager->run(),
                              [this](std::exception_ptr) { loop.stop(); });
        loop.start();
    }
    ~App() {
        manager->stop();
        loop.join_for(3s);
        kc::test::pump_for(20ms);
        kc::logging::flush();
    }
    std::string log() {
        kc::logging::flush();
        return read_file(log_dir / "connect.log");
    }
    QAction* row(int i) { return tray->menu()->actions()[i]; }
    QRgb badge() const { return tray->image().pixel(51, 51); }

    TempDir log_dir;
    kc::standins::CloudStandIn cloud;
    std::shared_ptr<kc::test::FakeVault> vault = std::make_shared<kc::test::FakeVault>();
    kc::config::Record cfg;
    std::shared_ptr<kc::session::AuthState> auth;
    kc::net::BridgeLoop loop;
    std::unique_ptr<kc::app::Actions> actions;
    std::unique_ptr<kc::bridge::BridgeManager> manager;
    std::unique_ptr<kc::ui::TrayUI> tray;
    QWidget root;
    std::unique_ptr<kc::ui::LoginWindow> login;
    int quits = 0;
};

}  // namespace

TEST(Actions, StatusWithoutANode) {
    App app;
    auto s = app.actions->get_status();
    EXPECT_EQ(s.logged_in, false);
    EXPECT_FALSE(s.email.has_value());
    EXPECT_EQ(s.online, 0);
    EXPECT_EQ(s.runtime, false);
    EXPECT_FALSE(s.runtime_version.has_value());

    app.auth->login("operatore@example.com", "kestrune");
    s = app.actions->get_status();  // the manager has not run: still no node
    EXPECT_EQ(s.logged_in, true);
    EXPECT_EQ(s.email, "operatore@example.com");
    EXPECT_EQ(s.online, 0);
    EXPECT_EQ(s.runtime, false);
}

TEST(Actions, RestartInADevelopmentRunQuitsWithoutRelaunch) {
    App app;
    app.start();
    app.row(7)->trigger();  // "Riavvia Kestrune Connect"
    EXPECT_TRUE(pump_until([&] { return app.quits == 1; }));
    EXPECT_NE(app.log().find("connect INFO Riavvio richiesto (dev): chiusura senza rilancio"),
              std::string::npos);
    // The manager was told to stop: its loop winds down.
    EXPECT_TRUE(app.loop.join_for(3s));
}

TEST(Actions, SignInThroughTheWindowThenLogout) {
    App app;
    app.start();
    app.actions->show_login();
    ASSERT_TRUE(pump_until([&] { return app.login->window()->isVisible(); }));
    EXPECT_EQ(app.badge(), kc::ui::PURPLE);

    app.login->email_entry()->setText("operatore@example.com");
    app.login->password_entry()->setText("kestrune");
    QTest::mouseClick(app.login->button(), Qt::LeftButton);
    ASSERT_TRUE(pump_until([&] { return app.auth->logged_in(); }));
    const auto signed_in = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until([&] { return !app.login->window()->isVisible(); }));
    EXPECT_NE(app.log().find("connect INFO Login riuscito: operatore@example.com"),
              std::string::npos);
    // Refreshed at once on success: signed in, relay not up yet, or already green.
    EXPECT_NE(app.badge(), kc::ui::PURPLE);

    // The node opens its relay link within 5 s, and the tray turns green.
    ASSERT_TRUE(pump_until([&] { return app.cloud.relay_count() >= 1; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - signed_in, 5s);
    ASSERT_TRUE(pump_until([&] { return app.badge() == kc::ui::GREEN; }, 5s));
    Q_EMIT app.tray->menu()->aboutToShow();
    EXPECT_EQ(app.row(3)->text().toStdString(),
              "operatore@example.com — online, nessun runtime in esecuzione");
    EXPECT_FALSE(app.row(5)->isVisible());
    EXPECT_TRUE(app.row(6)->isVisible());

    // Logout from the tray: signed out at once, purple, node stopped, window shown again.
    app.row(6)->trigger();
    EXPECT_FALSE(app.auth->logged_in());
    // The stored token goes on a worker, never on the UI thread.
    EXPECT_TRUE(pump_until([&] { return !app.vault->get().has_value(); }, 5s));
    ASSERT_TRUE(pump_until([&] { return app.badge() == kc::ui::PURPLE; }));
    ASSERT_TRUE(pump_until([&] { return app.login->window()->isVisible(); }));
    EXPECT_TRUE(app.cloud.wait_relay_closed(0, 5s));
    EXPECT_TRUE(pump_until([&] { return app.manager->node() == nullptr; }, 5s));
    EXPECT_TRUE(app.login->password_entry()->text().isEmpty());
    Q_EMIT app.tray->menu()->aboutToShow();
    EXPECT_EQ(app.row(3)->text().toStdString(), "Non connesso — accedi");
    EXPECT_TRUE(app.row(5)->isVisible());

    // Quit: the manager stops, the icon goes and the UI loop is asked to end.
    EXPECT_TRUE(app.tray->shown());
    app.row(9)->trigger();
    EXPECT_TRUE(pump_until([&] { return app.quits == 1; }));
    EXPECT_TRUE(app.loop.join_for(3s));
    EXPECT_FALSE(app.tray->shown());
}

// A store that refuses the token behind a sign-in: signed in all the same, the window closes,
// the node comes online, and the tray and the log say the session will not survive a restart.
TEST(Actions, ASessionTheStoreRefusedHoldsAndTheTrayAndLogSaySo) {
    App app;
    app.auth->on_store_failed(
        [&app](const std::string& why) { app.actions->on_session_not_kept(why); });
    app.vault->fail_save = true;
    app.start();
    app.actions->show_login();
    ASSERT_TRUE(pump_until([&] { return app.login->window()->isVisible(); }));
    app.login->email_entry()->setText("operatore@example.com");
    app.login->password_entry()->setText("kestrune");
    QTest::mouseClick(app.login->button(), Qt::LeftButton);
    ASSERT_TRUE(pump_until([&] { return !app.login->window()->isVisible(); }));
    EXPECT_TRUE(app.auth->logged_in());
    ASSERT_TRUE(pump_until([&] { return !app.tray->_last_notice().isEmpty(); }));
    EXPECT_EQ(app.tray->_last_notice().toStdString(),
              "Accesso eseguito, ma la sessione non sarà ripresa al prossimo avvio: archivio non "
              "scrivibile");
    EXPECT_NE(app.log().find("connect WARNING Sessione non salvata, non sarà ripresa al prossimo "
                             "avvio: archivio non scrivibile"),
              std::string::npos)
        << app.log();
    ASSERT_TRUE(pump_until([&] { return app.badge() == kc::ui::GREEN; }, 5s));
    app.auth->on_store_failed({});
}

TEST(Actions, AtRestOnceTheRelayLinkHasSettledAndAgainEachTimeItComesBack) {
    App app;
    int rests = 0;
    app.actions->set_at_rest(400ms, [&] { ++rests; });
    app.auth->login("operatore@example.com", "kestrune");
    app.start();
    ASSERT_TRUE(pump_until([&] { return app.badge() == kc::ui::GREEN; }, 5s));
    EXPECT_EQ(rests, 0);  // not before the link has settled
    ASSERT_TRUE(pump_until([&] { return rests == 1; }, 3s));
    kc::test::pump_for(900ms);
    EXPECT_EQ(rests, 1);  // once while it stays up, however often the state is reported

    // Lost for a while and opened again: at rest once more, after the same wait.
    app.cloud.relay_refuse(503);
    app.cloud.relay_close(0, 4000);
    ASSERT_TRUE(pump_until([&] { return app.badge() != kc::ui::GREEN; }, 5s));
    kc::test::pump_for(900ms);
    EXPECT_EQ(rests, 1);
    app.cloud.relay_refuse(std::nullopt);
    ASSERT_TRUE(pump_until([&] { return app.cloud.relay_count() >= 2; }, 10s));
    ASSERT_TRUE(pump_until([&] { return app.badge() == kc::ui::GREEN; }, 5s));
    ASSERT_TRUE(pump_until([&] { return rests == 2; }, 3s));
}
