// Prints what the login window and the tray icon cost: the one-off composition at start-up
// and the per-change work at run time.
//
//   QT_QPA_PLATFORM=offscreen ui_bench <assets folder>
#include "session/auth_client.h"
#include "session/token_store.h"
#include "ui/imaging.h"
#include "ui/login_window.h"
#include "ui/tray_ui.h"

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

struct NoVault : kc::session::TokenVault {
    void save_refresh_token(const std::string&) override {}
    std::optional<std::string> load_refresh_token() override { return std::nullopt; }
    void clear_refresh_token() override {}
};

template <class F>
double millis(F&& f, int runs = 1) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
               .count() /
           runs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ui_bench <assets folder>\n");
        return 2;
    }
    QApplication app(argc, argv);
    const std::filesystem::path assets = argv[1];
    auto auth = std::make_shared<kc::session::AuthState>(
        "http://127.0.0.1:9", std::make_shared<kc::net::HttpClient>(nullptr),
        std::make_shared<NoVault>());
    QWidget root;

    std::unique_ptr<kc::ui::LoginWindow> win;
    const double build = millis([&] {
        win = std::make_unique<kc::ui::LoginWindow>(
            &root, auth, [] {},
            kc::ui::LoginAssets{assets / "auth-hero.png", assets / "logo.png", {}});
    });
    QImage card(384, 432, QImage::Format_ARGB32);
    card.fill(Qt::gray);
    const double blur = millis([&] { (void)kc::ui::imaging::gaussian_blur(card, 20.0); }, 5);
    const double button = millis(
        [] { (void)kc::ui::_btn_img_text(kc::ui::ACCENT, QStringLiteral("Accesso…")); }, 200);
    kc::ui::set_logo_file(assets / "logo.png");
    (void)kc::ui::_base_logo();
    const double icon = millis([] { (void)kc::ui::_make_icon(kc::ui::GREEN); }, 1000);

    std::printf("login window construction: %.1f ms (two card compositions)\n", build);
    std::printf("  one 384x432 Gaussian blur, sigma 20: %.1f ms\n", blur);
    std::printf("button image (run-time, per text change): %.3f ms\n", button);
    std::printf("tray icon image (per refresh): %.3f ms\n", icon);
    return 0;
}
