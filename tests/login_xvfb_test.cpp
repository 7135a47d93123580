// The real login window on a real X server (Xvfb): centred on the screen, drawn as composed,
// and captured from the screen itself to build/screenshots/login-xvfb.png.
#include "ui/login_window.h"

#include "net/tls.h"
#include "support/fake_vault.h"
#include "support/qt_app.h"
#include "support/test_paths.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>

#include <filesystem>

using namespace kc::ui;

TEST(LoginWindowOnX, ShowsCentredAndDrawnOnTheScreen) {
    kc::test::qt_app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
    const std::filesystem::path assets = KC_ASSETS_DIR;
    auto auth = std::make_shared<kc::session::AuthState>(
        "http://127.0.0.1:9", std::make_shared<kc::net::HttpClient>(kc::net::make_tls_context("")),
        std::make_shared<kc::test::FakeVault>());
    QWidget root;
    LoginWindow win(&root, auth, [] {},
                    {assets / "auth-hero.png", assets / "logo.png", assets / "Logo_Kestrune.ico"});
    win.show();
    ASSERT_TRUE(kc::test::pump_until([&] { return win.window()->isVisible(); }));
    kc::test::pump_for(std::chrono::milliseconds(500));  // let the server draw it

    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect s = screen->geometry();
    const QPoint origin((s.width() - 780) / 2, (s.height() - 520) / 2);
    EXPECT_EQ(win.window()->pos(), origin);
    const QImage shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    std::filesystem::create_directories(KC_SCREENSHOT_DIR);
    ASSERT_TRUE(shot.copy(QRect(origin, QSize(780, 520)))
                    .save(QString(KC_SCREENSHOT_DIR) + "/login-xvfb.png"));

    // What the screen shows is the composed window: hero, rim, button face.
    auto at = [&](int x, int y) { return shot.pixel(origin + QPoint(x, y)) & 0xffffff; };
    EXPECT_EQ(at(700, 300), win.hero().pixel(700, 300) & 0xffffff);
    EXPECT_EQ(at(44 + 192, 44), 0xffffffu);
    EXPECT_EQ(at(84 + 30, 386 + 24), ACCENT & 0xffffff);
    EXPECT_EQ(at(84 + 10, 230 + 21), 0xffffffu);
}
