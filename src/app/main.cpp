// Kestrune Connect: brings the agent up in a fixed order and runs the UI loop until quit.
#include "app/actions.h"
#include "app/diagnose.h"
#include "base/assets.h"
#include "base/config.h"
#include "base/files.h"
#include "base/instance_lock.h"
#include "base/logging.h"
#include "app/quit_signals.h"
#include "app/terminal_login.h"
#include "desktop/service_notify.h"
#include "desktop/agent_status.h"
#include "desktop/restart.h"
#include "desktop/startup.h"
#include "base/memory.h"
#include "base/run_mode.h"
#include "base/version.h"
#include "update/updater.h"
#include "ui/ui_thread.h"
#include "bridge/audit.h"
#include "bridge/bridge_manager.h"
#include "bridge/remote_control.h"
#include "base/policy.h"
#include "build_settings.h"
#include "net/blocking_pool.h"
#include "net/http_client.h"
#include "net/loop.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "session/auth_client.h"
#include "session/resume.h"
#include "session/token_store.h"
#include "ui/login_window.h"
#include "ui/question_window.h"
#include "ui/qt_path.h"
#include "ui/tray_ui.h"

#include <QApplication>
#include <QIcon>
#include <QWidget>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string_view>
#include <vector>

namespace {

// How long quitting waits for the bridge to wind down before it stops the loop regardless.
constexpr std::chrono::milliseconds SHUTDOWN_LIMIT{2000};
// How long a start waits for another agent of the same data folder to end: a restart or an
// update starts the new process as the old one ends.
constexpr std::chrono::milliseconds HANDOVER_WAIT{5000};
constexpr const char* USAGE =
    "Uso: kestrune-connect [opzione]\n"
    "  (nessuna)          avvia l'agente (icona nell'area di notifica, ponte verso il cloud)\n"
    "  --status [--json]  stato dell'agente in esecuzione per questa cartella dati\n"
    "                     (uscita 0 tutto collegato, 1 in parte o non risponde, 2 non in "
    "esecuzione)\n"
    "  --diagnose         controlli per l'assistenza, una riga ciascuno (uscita 1 se uno "
    "fallisce)\n"
    "  --login            accesso dal terminale (email, password, codice di verifica); la\n"
    "                     sessione è salvata per questa cartella dati\n"
    "  --logout           dimentica la sessione salvata per questa cartella dati\n"
    "  --at-logon         avvio all'accesso a Windows (installazione per tutti gli utenti)\n"
    "  --machine-policy Nome=valore…  scrive i criteri del PC (ApiBase, Proxy, RemoteCommands;\n"
    "                     --remove li toglie), per il pacchetto MSI\n"
    "  --version          versione\n"
    "  --help, -h         questo aiuto\n";

// A temporary file of a replace older than this is left from a crash, not being written.
constexpr std::chrono::seconds STALE_TEMPORARY{60};
// The status loop's tick (the tray follows the bridge at the manager's 5 s tick too), at which
// the machine policy is read again, and its ticks between two looks at the UI thread's health.
// An idle agent wakes for it once a tick on the bridge loop; the pool only gets the file to
// write when it is due.
constexpr std::chrono::seconds STATUS_TICK{5};
constexpr int UI_CHECK_TICKS = 2;
// A per-machine install asks again each day whether a newer release is offered (it may run for
// months without a restart).
constexpr std::chrono::hours UPDATE_CHECK_EVERY{24};

// Without any display the agent still has to bridge; it then runs without a visible UI.
bool choose_headless_platform() {
#if defined(__linux__)
    const bool has_display =
        std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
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
                                     "file non trovato: " + kc::config::utf8_text(ico));
        return;
    }
    QIcon icon(kc::ui::qpath(ico));
    if (icon.isNull()) {
        kc::logging::connect().debug("Icona finestra non impostata: %s",
                                     "file non leggibile: " + kc::config::utf8_text(ico));
        return;
    }
    window.setWindowIcon(icon);
}

// What systemd hears from a service agent: ready once, its one-line status when it changes,
// stopping at the end. From any thread.
class ServiceState {
  public:
    explicit ServiceState(std::unique_ptr<kc::desktop::ServiceNotifier> n) : _n(std::move(n)) {}
    void ready() {
        std::lock_guard l(_mu);
        if (!_ready) _ready = _n->send("READY=1");
    }
    void follow(const kc::desktop::AgentStatus& st, bool node_runs) {
        if (node_runs) ready();
        std::string line;
        if (!st.signed_in) {
            line = "Nessun accesso: kestrune-connect --login";
        } else {
            line = std::string("Relay ") + (st.relay_up ? "collegato" : "non collegato") +
                   ", runtime " + (st.runtime_linked ? "collegato" : "non collegato");
            if (st.devices_total)
                line += ", dispositivi " + std::to_string(st.devices_reachable.value_or(0)) +
                        " di " + std::to_string(*st.devices_total);
            if (st.email) line += " (" + *st.email + ")";
        }
        std::lock_guard l(_mu);
        if (line != _status && _n->send("STATUS=" + line)) _status = line;
    }
    void stopping() {
        std::lock_guard l(_mu);
        _n->send("STOPPING=1");
    }
    void watchdog() {
        std::lock_guard l(_mu);
        _n->send("WATCHDOG=1");
    }
    std::optional<std::chrono::microseconds> watchdog_interval() const { return _n->watchdog(); }

  private:
    std::unique_ptr<kc::desktop::ServiceNotifier> _n;
    std::mutex _mu;
    bool _ready = false;
    std::string _status;
};

// The stored session as a terminal left it (--login, --logout), for an agent with no screen:
// one whose file changed is taken up (signed in from it, or out when it has gone). On the pool.
void follow_stored_session(kc::session::AuthState& auth, kc::bridge::BridgeManager& manager,
                           kc::net::BridgeLoop& bridge) {
#if defined(_WIN32)
    (void)auth, (void)manager, (void)bridge;  // Windows always has its desktop and window
#else
    // The file is a line of text: read at every look (each few seconds), compared whole.
    static std::optional<std::string> seen;
    static bool first = true;
    const auto stored = kc::session::file_vault(kc::config::paths().APP_DIR)->load_refresh_token();
    const bool changed = !first && stored != seen;
    first = false;
    seen = stored;
    if (!changed) return;
    // A renewal of this session may write the same token again: only another one is a change.
    if (stored && auth.holds(*stored)) return;
    if (!stored && !auth.logged_in()) return;
    const auto& log = kc::logging::connect();
    if (auth.logged_in()) {
        log.info("Sessione cambiata dal terminale: uscita da %s", auth.email().value_or(""));
        auth.forget();
        bridge.schedule([&manager] { manager.stop_bridges(); });
    }
    if (stored && auth.resume_once() == kc::session::ResumeOutcome::Resumed) {
        log.info("Sessione ripresa: %s", auth.email().value_or(""));
        manager.wake();
    }
#endif
}

// The start-up resumption's outcome, from its own thread to whoever takes it: kept until a taker
// is named, handed at once to one named before it comes.
class ResumptionHandOff {
  public:
    void hand(kc::session::ResumeOutcome outcome) {
        std::function<void(kc::session::ResumeOutcome)> taker;
        {
            std::lock_guard l(_mu);
            if (!_taker) {
                _outcome = outcome;
                return;
            }
            taker = _taker;
        }
        taker(outcome);
    }
    // An empty taker drops what comes later.
    void when_handed(std::function<void(kc::session::ResumeOutcome)> taker) {
        std::optional<kc::session::ResumeOutcome> waiting;
        {
            std::lock_guard l(_mu);
            _taker = taker;
            waiting = std::exchange(_outcome, std::nullopt);
        }
        if (waiting && taker) taker(*waiting);
    }

  private:
    std::mutex _mu;
    std::function<void(kc::session::ResumeOutcome)> _taker;
    std::optional<kc::session::ResumeOutcome> _outcome;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace kc;
    memory::return_large_blocks();
    app::install_quit_signals();
    struct EarlyWatch {
        ~EarlyWatch() { app::end_early_watch(); }
    } early_watch;
    desktop::raise_descriptor_limit();

    // The command line: the forms that exist, and nothing else starts anything.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // The machine policy, written by the MSI (as SYSTEM) from the properties IT gave it.
    if (!args.empty() && args[0] == "--machine-policy") {
        desktop::attach_console();
        try {
            const auto w = policy::parse_policy_args({args.begin() + 1, args.end()});
            policy::write_policy(w);
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kestrune-connect: criteri non scritti: %s\n", e.what());
            return 1;
        }
    }
    // Started by the per-machine install's logon entry: the plain start, unless this user has
    // a per-user agent of their own registered, which then has the data folder to itself.
    const bool at_logon = args.size() == 1 && args[0] == "--at-logon";
    if (at_logon) {
        args.clear();
        if (desktop::per_user_agent_registered()) return 0;
    }
    const bool known =
        args.empty() ||
        (args.size() == 1 &&
         (args[0] == "--diagnose" || args[0] == "--login" || args[0] == "--logout")) ||
        (args[0] == "--status" && (args.size() == 1 || (args.size() == 2 && args[1] == "--json")));
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h") && args.size() == 1) {
        desktop::attach_console();
        std::printf("%s", USAGE);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        desktop::attach_console();
        std::printf("Kestrune Connect %s\n", std::string(version::VERSION).c_str());
        return 0;
    }
    if (!known) {
        // The first word that has no place where it stands.
        auto in_place = [&](std::size_t i) {
            static constexpr std::string_view heads[] = {
                "--status", "--diagnose", "--login", "--logout", "--help", "-h", "--version"};
            if (i == 0)
                return std::find(std::begin(heads), std::end(heads), args[0]) != std::end(heads);
            return i == 1 && args[0] == "--status" && args[1] == "--json";
        };
        std::size_t bad = 0;
        while (bad + 1 < args.size() && in_place(bad)) ++bad;
        desktop::attach_console();
        std::fprintf(stderr, "kestrune-connect: opzione non riconosciuta: %s\n\n%s",
                     std::string(args[bad]).c_str(), USAGE);
        return 2;
    }

    // `--status [--json]`: what the running agent of this data folder says of itself, for a
    // watchdog; nothing is started and no port is opened.
    if (argc >= 2 && std::string_view(argv[1]) == "--diagnose") {
        desktop::attach_console();
        const int code =
            app::run_diagnose(stdout, config::paths().APP_DIR, assets::executable_dir());
        std::fflush(stdout);
        std::_Exit(code);  // a secret store that never answered may still hold a thread
    }
    // `--login` / `--logout` from a terminal: the session of this data folder, for the agent
    // that runs (or will run) on it; no lock, no log, no window.
    if (argc == 2 &&
        (std::string_view(argv[1]) == "--login" || std::string_view(argv[1]) == "--logout")) {
        desktop::attach_console();
        std::error_code made;
        if (!config::ensure_app_dir(made)) {
            std::fprintf(stderr, "Kestrune Connect: impossibile creare la cartella dati %s: %s\n",
                         config::utf8_text(config::paths().APP_DIR).c_str(),
                         made.message().c_str());
            return 1;
        }
        const int code = std::string_view(argv[1]) == "--logout"
                             ? app::run_terminal_logout(config::paths().APP_DIR, stdout)
                             : app::run_terminal_login(config::paths().APP_DIR,
                                                       app::terminal_reader(stdout), stdout);
        std::fflush(stdout);
        net::BlockingPool::shared().shutdown();
        return code;
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--status") {
        desktop::attach_console();
        const bool json = argc >= 3 && std::string_view(argv[2]) == "--json";
        const auto exe = assets::executable_path();
        const auto answer = desktop::status_answer(
            config::paths().APP_DIR, json,
            [&exe](std::int64_t pid) { return desktop::process_runs(pid, exe); });
        std::printf("%s\n", answer.text.c_str());
        return answer.code;
    }

    // The data folder comes before everything: configuration, log and token all live there.
    std::error_code ec;
    if (!config::ensure_app_dir(ec)) {
        std::fprintf(stderr, "Kestrune Connect: impossibile creare la cartella dati %s: %s\n",
                     config::utf8_text(config::paths().APP_DIR).c_str(), ec.message().c_str());
        return 1;
    }
    const RunMode mode = KESTRUNE_PACKAGED ? RunMode::Packaged : RunMode::Development;
    const assets::Paths asset_paths =
        assets::resolve(mode, assets::executable_dir(), KESTRUNE_SOURCE_DIR);

    // The log comes first, so every later step can report.
    logging::_setup_logging(config::paths().LOG_PATH);
    const auto& log = logging::connect();
    log.info("Kestrune Connect %s avviato", std::string(version::VERSION));

    // One agent per data folder: a second start (autostart, then a double-click) would show a
    // second tray icon, open a second relay link as the same node and write the same files.
    const auto lock = instance::try_acquire(config::paths().APP_DIR, HANDOVER_WAIT);
    if (lock.outcome == instance::Acquired::Outcome::HeldByAgent) {
        log.warning("Kestrune Connect è già in esecuzione per %s: questo avvio si chiude",
                    config::utf8_text(config::paths().APP_DIR));
        app::tell_running_agent();
        logging::flush();
        return 0;
    }
    // No lock can be had here (not another agent): bridging matters more than the guard.
    if (lock.outcome == instance::Acquired::Outcome::NoLock)
        log.warning(
            "Cartella dati %s senza blocco (%s): l'agente continua, ma non impedisce un "
            "secondo avvio",
            config::utf8_text(config::paths().APP_DIR), lock.error);

    // What a crash between writing a file and renaming it left behind.
    if (const auto n = files::remove_stale_temporaries(config::paths().APP_DIR, STALE_TEMPORARY))
        log.info("Rimossi %d file temporanei rimasti da un'interruzione", static_cast<int>(n));

    // The configuration, read once.
    config::Record record = config::load();

    // What an administrator fixed for the PC beats config.json.
    const policy::AdminSettings admin = policy::admin_settings();
    for (const auto& problem : admin.problems) log.warning("Criteri del PC: %s", problem);

    // The cloud address and the proxy for it (service, relay, release download), chosen once.
    const policy::Connection cloud = policy::connection(admin, record, DEFAULT_API_BASE);
    if (admin.proxy) log.info("Proxy impostato dall'amministratore");
    if (!cloud.problem.empty()) log.warning("Proxy: %s", cloud.problem);
    std::vector<std::string> proxy_problems;
    auto proxy = std::make_shared<const net::ProxySettings>(net::ProxySettings::choose(
        cloud.proxy, config::env, net::system_proxy_setting(), &proxy_problems));
    for (const auto& problem : proxy_problems) log.warning("Proxy: %s", problem);
    log.info("%s", proxy->summary());

    // The session, signed out until a stored sign-in is resumed.
    std::string tls_error;
    auto http = std::make_shared<net::HttpClient>(
        net::make_tls_context(net::bundled_ca_file(assets::executable_dir()), &tls_error), proxy);
    if (!tls_error.empty()) log.warning("Certificati radice non caricati: %s", tls_error);
    const std::string api_base = cloud.api_base;
    if (admin.api_base) log.info("Servizio cloud: %s (impostato dall'amministratore)", api_base);

    // A newer signed release replaces this one before anything is shown; a system service is
    // the package manager's to update.
    const bool as_service = desktop::under_service_manager();
    const bool per_machine = desktop::per_machine_install();
    auto notifier = desktop::ServiceNotifier::from_environment();
    std::optional<std::string> update_offered;  // a per-machine install only tells of it
    bool update_told = false;
    if (as_service) {
        log.info(
            "In esecuzione come servizio di sistema: gli aggiornamenti vengono dal gestore "
            "dei pacchetti");
    } else if (per_machine) {
        update_offered = update::report_newer_release(
            api_base, *http, update::settings_for_this_process(mode), &update_told);
    } else if (update::check_and_update(api_base, *http, update::settings_for_this_process(mode))) {
        return 0;
    }
    // Asked to quit during the check (which the signal cut short): nothing more to start.
    if (app::quit_requested()) {
        log.info("Kestrune Connect chiuso");
        logging::flush();
        return 0;
    }
    auto auth = std::make_shared<session::AuthState>(
        api_base, http,
        std::shared_ptr<session::TokenVault>(session::platform_vault(config::paths().APP_DIR)));

    // Start at logon (packaged executable only; a service starts with the system).
    if (!as_service && !per_machine) desktop::_register_autostart(mode);

    // DPI awareness and the application id, before any window exists.
    desktop::apply_display_settings();

    // The bridge loop and its manager start before the interface is built, and the stored
    // sign-in is resumed meanwhile: the node starts as soon as the session is back, not once
    // the toolkit and the windows are ready.
    // Whether anybody can be shown anything: decided before the bridge may need to ask.
    const bool headless = choose_headless_platform();
    net::BridgeLoop bridge;
    std::atomic<app::Actions*> ui_actions{nullptr};  // set once the interface exists
    // The journal of remote commands beside connect.log, rotated as it is.
    bridge::ManagerTimings timings;
    // The status loop, once it runs, is woken when the node's state changes (bridge loop only).
    auto status_wake = std::make_shared<std::atomic<net::StopEvent*>>(nullptr);
    timings.node.state_changed = [status_wake] {
        if (auto* wake = status_wake->load()) wake->nudge();
    };
    timings.node.audit =
        std::make_shared<logging::Journal>(config::paths().APP_DIR / bridge::AUDIT_FILE,
                                           logging::LOG_MAX_BYTES, logging::LOG_KEEP_FILES);
    if (update_offered && update_told)
        timings.node.audit->append(bridge::audit_update_offered(
            *update_offered, std::string(version::VERSION), std::chrono::system_clock::now()));
    // What remote viewers may do here: the machine policy, else config.json, else everything.
    bridge::RemoteControl::Options control_options;
    control_options.policy =
        policy::machine(bridge::REMOTE_COMMANDS_KEY, bridge::REMOTE_COMMANDS_POLICY);
    control_options.journal = timings.node.audit;
    control_options.user = config::local_user_name();
    auto control = std::make_shared<bridge::RemoteControl>(
        control_options, record.if_contains(bridge::REMOTE_COMMANDS_KEY));
    // Questions go to a window on the UI thread; with no screen nobody is asked ("ask" = "deny").
    std::atomic<ui::QuestionWindow*> questions{nullptr};
    if (!headless) {
        control->set_asker([&questions](const bridge::Question& q,
                                        bridge::AnswerFn answer) -> std::function<void()> {
            auto id = std::make_shared<std::atomic<std::uint64_t>>(0);
            ui::post_to_ui([&questions, q, answer, id] {
                auto* window = questions.load();
                if (window == nullptr) {
                    answer(bridge::AnswerKind::Unanswered);
                    return;
                }
                id->store(window->ask(q, answer));
            });
            return [&questions, id] {
                ui::post_to_ui([&questions, id] {
                    if (auto* window = questions.load()) window->dismiss(id->load());
                });
            };
        });
    }
    timings.node.control = control;
    bridge::BridgeManager manager(
        bridge.executor(), auth, record, http,
        [&ui_actions] {
            if (auto* a = ui_actions.load()) a->on_state_change();
        },
        [&ui_actions] {
            if (auto* a = ui_actions.load()) a->show_login();
        },
        timings);
    // The stored sign-in is resumed beside start-up; its outcome reaches the UI loop once that
    // runs, so a quit is never held by a service that does not answer.
    auto resumed = std::make_shared<ResumptionHandOff>();
    auto resumption = std::async(std::launch::async, [auth, &manager, resumed] {
        const auto outcome = auth->resume_once();
        if (outcome == session::ResumeOutcome::Resumed) manager.wake();
        resumed->hand(outcome);
    });
    // The bridge thread runs the manager until it has wound down.
    std::promise<void> manager_done;
    auto manager_ended = manager_done.get_future();
    boost::asio::co_spawn(bridge.io(), manager.run(),
                          [&manager_done](std::exception_ptr) { manager_done.set_value(); });
    bridge.start();

    // The UI toolkit and its hidden root window.
    QApplication qt(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (headless) log.warning("Nessuno schermo disponibile: l'agente continua senza interfaccia");
    QWidget root;
    root.hide();
    set_window_icon(root, asset_paths.ICON_ICO);
    app::watch_quit_signals();

    // The manager, reporting through the application actions once they exist.
    app::Actions actions(auth, bridge, mode);
    ui_actions = &actions;
    actions.set_manager(&manager);

    // The tray.
    ui::set_logo_file(asset_paths.LOGO_IMG);
    ui::TrayUI tray([&actions] { actions.show_login(); }, [&actions] { actions.on_logout(); },
                    [&actions] { actions.on_quit(); }, [&actions] { return actions.get_status(); },
                    [&actions] { actions.on_restart(); });
    actions.set_tray(&tray);
    actions.set_control(control);
    if (update_offered) tray.set_update_available(QString::fromStdString(*update_offered));
    if (admin.api_base || admin.proxy) {
        std::string set = admin.api_base ? "servizio cloud" : "";
        if (admin.proxy) set += set.empty() ? "proxy" : ", proxy";
        tray.add_fixed_line(QString::fromStdString("Impostati dall'amministratore: " + set));
    }
    auth->on_store_failed([&actions](const std::string& why) { actions.on_session_not_kept(why); });
    // Site control in the tray: the mode (kept in config.json) and the end of a grant.
    tray.set_remote_actions(
        [&control, &bridge, &record, &tray](std::string chosen) {
            const auto m = bridge::parse_mode(chosen);
            if (m && control->set_setting(*m)) {
                bridge.schedule([&record, chosen] {
                    // The record is the bridge loop's; the file is written whole, as at any save.
                    record[bridge::REMOTE_COMMANDS_KEY] = chosen;
                    try {
                        config::save(record);
                    } catch (const std::exception& e) {
                        logging::connect().warning("Scelta dei comandi remoti non salvata: %s",
                                                   std::string(e.what()));
                    }
                });
            }
            tray.refresh();
        },
        [&control, &tray] {
            control->end_grant();
            tray.refresh();
        });
    ui::QuestionWindow question_window(
        bridge::QUESTION_TIMEOUT,
        [&tray](const QString& title, const QString& text) { tray.notify(title, text); });
    // A second start leaves at once; the user sees why here.
    app::on_second_start([&tray] {
        logging::connect().info("Secondo avvio chiuso: Kestrune Connect è già in esecuzione");
        tray.notify(QStringLiteral("Kestrune Connect"),
                    QStringLiteral("Kestrune Connect è già in esecuzione"));
    });
    questions = &question_window;

    // The login window, hidden.
    ui::LoginWindow login(
        &root, auth, [&actions] { actions.on_login_success(); },
        ui::LoginAssets{asset_paths.HERO_IMG, asset_paths.LOGO_IMG, asset_paths.ICON_ICO});
    actions.set_login(&login);
    // Composing the window's pictures took tens of megabytes for a moment; they are free now.
    memory::release_free();

    // status.json for --status: checked every tick, written when it has changed and at least
    // every 10 s, so its age shows the bridge loop turns.
    auto status_file = std::make_shared<desktop::StatusFile>(config::paths().APP_DIR);
    net::StopEvent status_stop(bridge.executor());
    status_wake->store(&status_stop);
    // systemd's side, when it runs the agent as a notify service; its watchdog is fed from the
    // bridge loop itself, so a loop that hangs is restarted.
    std::shared_ptr<ServiceState> service;
    if (notifier) service = std::make_shared<ServiceState>(std::move(notifier));
    if (service && service->watchdog_interval()) {
        const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(
            *service->watchdog_interval() / 2);
        // Spawned as a function object, which the spawn keeps alive while it runs.
        boost::asio::co_spawn(
            bridge.io(),
            [service, every, &status_stop]() -> boost::asio::awaitable<void> {
                std::function<void()> feed = [service] { service->watchdog(); };
                co_await desktop::feed_watchdog(std::move(feed), every, status_stop);
            },
            boost::asio::detached);
    }
    // A per-machine install asks again each day whether a newer release is offered; the status
    // loop shows the latest answer. Both live on the bridge loop.
    auto offered = std::make_shared<std::optional<std::string>>(update_offered);
    net::StopEvent update_stop(bridge.executor());  // its own: the status loop's is nudged
    if (per_machine) {
        boost::asio::co_spawn(
            bridge.io(),
            [offered, &update_stop, &ui_actions, api_base, http, mode,
             audit = timings.node.audit]() -> boost::asio::awaitable<void> {
                for (;;) {
                    if (co_await update_stop.wait_for(UPDATE_CHECK_EVERY)) co_return;
                    auto check = [api_base, http, mode] {
                        bool told = false;
                        auto v = update::report_newer_release(
                            api_base, *http, update::settings_for_this_process(mode), &told);
                        return std::make_pair(std::move(v), told);
                    };
                    std::pair<std::optional<std::string>, bool> found;
                    try {
                        found = co_await net::run_blocking(std::move(check));
                    } catch (...) {
                        co_return;  // quitting: the pool takes no more work
                    }
                    if (!found.first) continue;
                    *offered = found.first;
                    if (auto* a = ui_actions.load()) a->on_update_offered(**offered);
                    if (found.second)
                        audit->append(
                            bridge::audit_update_offered(**offered, std::string(version::VERSION),
                                                         std::chrono::system_clock::now()));
                }
            },
            boost::asio::detached);
    }
    // When the UI thread last ran a task handed to it: its health, written with the rest.
    auto ui_seen = std::make_shared<std::atomic<std::int64_t>>(0);
    boost::asio::co_spawn(
        bridge.io(),
        [status_file, &status_stop, auth, &manager, control, ui_seen, service, headless, &bridge,
         offered, admin, &ui_actions, as_service]() -> boost::asio::awaitable<void> {
            bool restarting = false;

            for (int tick = 0;; ++tick) {
                if (tick % UI_CHECK_TICKS == 0) {
                    ui::post_to_ui([ui_seen] {
                        ui_seen->store(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
                    });
                }
                desktop::AgentStatus st;
                if (const auto seen = ui_seen->load(); seen > 0)
                    st.ui_seen = std::chrono::system_clock::time_point(std::chrono::seconds(seen));
                st.version = std::string(version::VERSION);
                st.pid = desktop::current_pid();
                st.update_available = *offered;
                st.signed_in = auth->logged_in();
                st.email = auth->email();
                if (!st.signed_in) st.signed_out_reason = auth->last_failure();
                if (const auto node = manager.node()) {
                    const auto report = node->report();
                    st.relay_up = node->cloud_connected.load();
                    st.relay_since = report.relay_since;
                    st.last_relay_failure = report.last_relay_failure;
                    st.runtime_linked = node->local_connected();
                    st.runtime_version = node->runtime_version();
                    st.project = report.project;
                    st.devices_reachable = report.devices_reachable;
                    st.devices_total = report.devices_total;
                }
                // The machine policy is looked at again every few seconds, here: it is a small
                // file of the system disk (the registry on Windows), read in microseconds; a
                // hand-off to the pool each time would cost more than the read. The status file
                // is written off the loop, when due.
                if (tick > 0) {
                    control->refresh_policy();
                    // The cloud address and the proxy hold the whole session: a new one from
                    // the administrator takes a new start.
                    if (!restarting && !policy::same_connection(policy::admin_settings(), admin)) {
                        restarting = true;
                        if (as_service) {
                            // systemd owns the process: a start of our own would be ended
                            // with the service.
                            logging::connect().warning(
                                "Impostazioni dell'amministratore cambiate (servizio cloud o "
                                "proxy): valgono dal prossimo avvio del servizio");
                        } else if (auto* a = ui_actions.load()) {
                            a->on_admin_settings_changed();
                        } else {
                            restarting = false;  // the interface is not there yet
                        }
                    }
                }
                const auto with_control = [control](desktop::AgentStatus& out) {
                    const bridge::ControlState c = control->state();
                    out.remote_commands = desktop::RemoteCommandsStatus{
                        std::string(bridge::mode_name(c.mode)),
                        std::string(bridge::mode_name(c.in_force)),
                        std::string(bridge::source_name(c.source)), c.problem, c.grant_until};
                };
                with_control(st);
                if (service) service->follow(st, manager.node() != nullptr);
                if (headless || status_file->due(st)) {
                    try {
                        auto write = [status_file, st, headless, auth, &manager, &bridge] {
                            status_file->update(st);
                            // With no screen the sign-in comes from a terminal (--login,
                            // --logout): a change of the stored session is taken up here.
                            if (headless) follow_stored_session(*auth, manager, bridge);
                        };
                        co_await net::run_blocking(std::move(write));
                    } catch (...) {
                        // Quitting: the pool takes no more work.
                    }
                }
                if (co_await status_stop.wait_for(STATUS_TICK)) co_return;
            }
        },
        boost::asio::detached);

    // The tray icon.
    tray.run_detached();

    // Resume the stored sign-in. When the service cannot be reached the stored token is
    // kept and the resumption goes on in the background, so a PC that boots before its
    // network still signs itself in; the login window stays open meanwhile for the user.
    std::unique_ptr<session::BackgroundResume> background_resume;
    bool quitting = false;  // UI thread only
    const auto on_resumption = [&](session::ResumeOutcome outcome) {
        switch (outcome) {
            case session::ResumeOutcome::Resumed:
                log.info("Sessione ripresa: %s", auth->email().value_or(""));
                login.release_pictures();  // composed again if the window is ever shown
                tray.refresh();
                break;
            case session::ResumeOutcome::Unreachable:
                login.show();
                background_resume = std::make_unique<session::BackgroundResume>(auth, [&, auth] {
                    logging::connect().info("Sessione ripresa: %s", auth->email().value_or(""));
                    manager.wake();
                    ui::post_to_ui([&] {
                        login.dismiss();
                        tray.refresh();
                    });
                });
                break;
            default:
                login.show();
                break;
        }
    };
    resumed->when_handed([&](session::ResumeOutcome o) {
        // Nobody signed in (or the service out of reach): the agent is as ready as it gets
        // until a sign-in; with a session, ready comes once the node runs.
        if (service && o != session::ResumeOutcome::Resumed) service->ready();
        ui::post_to_ui([&, o] {
            if (!quitting) on_resumption(o);
        });
    });

    // The UI loop, until a quit is posted.
    const int rc = QApplication::exec();

    // Shutdown, in order and bounded: the bridge winds down (its links closed, what it awaits
    // cancelled), blocking calls still in flight are ended, every worker is joined, and what
    // main built is destroyed on the way out.
    log.info("Kestrune Connect chiuso");
    app::on_second_start({});
    auth->on_store_failed({});
    actions.set_tray(nullptr);
    if (service) service->stopping();
    quitting = true;
    resumed->when_handed({});  // an outcome that comes now has nobody to show it to
    questions = nullptr;
    control->set_asker({});
    if (background_resume) background_resume->stop();
    status_stop.set();
    update_stop.set();
    manager.stop();
    if (manager_ended.wait_for(SHUTDOWN_LIMIT) != std::future_status::ready)
        log.warning("Il ponte non si è fermato entro %d ms: chiusura forzata",
                    static_cast<int>(SHUTDOWN_LIMIT.count()));
    bridge.stop();
    bridge.join_for(SHUTDOWN_LIMIT);
    status_wake->store(nullptr);
    net::BlockingPool::shared().shutdown();
    status_file->remove();  // no agent runs for this data folder any more
    logging::flush();
    return rc;
}
