// Kestrune Connect: brings the agent up in a fixed order and runs the UI loop until quit.
#include "app/assets.h"
#include "app/config.h"
#include "app/logging.h"
#include "app/platform.h"
#include "app/run_mode.h"
#include "app/ui_thread.h"
#include "build_settings.h"
#include "net/loop.h"

#include <QApplication>
#include <QIcon>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

// Without any display the agent still has to bridge; it then runs without a visible UI.
bool choose_headless_platform() {
#if defined(__linux__)
    const bool has_display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") ||
                             std::getenv("QT_QPA_PLATFORM");
    if (!has_display) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return true;
    }
#endif
    return false;
}

void set_window_icon(QWidget& window, const std::filesystem::path& ico) {
    std::error_code ec;
    if (!std::filesystem::exists(ico, ec)) {
        kc::logging::connect().debug("Icona finestra non impostata: %s",
                                     "file non trovato: " + ico.string());
        return;
    }
    QIcon icon(QString::fromStdString(ico.string()));
    if (icon.isNull()) {
        kc::logging::connect().debug("Icona finestra non impostata: %s",
                                     "file non leggibile: " + ico.string());
        return;
    }
    window.setWindowIcon(icon);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kc;
    app::install_quit_signals();

    // The data folder comes before everything: configuration, log and token all live there.
    std::error_code ec;
    if (!config::ensure_app_dir(ec)) {
        std::fprintf(stderr, "Kestrune Connect: impossibile creare la cartella dati %s: %s\n",
                     config::paths().APP_DIR.string().c_str(), ec.message().c_str());
        return 1;
    }
    const RunMode mode = KESTRUNE_PACKAGED ? RunMode::Packaged : RunMode::Development;
    const assets::Paths asset_paths =
        assets::resolve(mode, assets::executable_dir(), KESTRUNE_SOURCE_DIR);

    // 1. The log.
    logging::_setup_logging(config::paths().LOG_PATH);
    const auto& log = logging::connect();

    // 2. The configuration record.
    config::Record record = config::load();
    (void)record;

    // 5. Autostart.
    app::_register_autostart(mode);

    // 6. Display settings.
    app::apply_display_settings();

    // 7. The hidden root window.
    const bool headless = choose_headless_platform();
    QApplication qt(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (headless) log.warning("Nessuno schermo disponibile: l'agente continua senza interfaccia");
    QWidget root;
    root.hide();
    set_window_icon(root, asset_paths.ICON_ICO);
    app::watch_quit_signals();

    // 8.–10. The bridge loop and its thread.
    net::BridgeLoop bridge;

    // 13. Start the bridge thread.
    bridge.start();

    // 16. The UI loop, until a quit is posted.
    const int rc = QApplication::exec();

    // 17.
    log.info("Kestrune Connect chiuso");
    bridge.stop();
    // The bridge thread never holds the process open: when it does not wind down at once the
    // process ends without tearing down what it may still be using.
    if (!bridge.join_for(std::chrono::milliseconds(500))) {
        logging::flush();
        std::_Exit(rc);
    }
    return rc;
}
