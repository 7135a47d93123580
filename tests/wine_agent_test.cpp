// The Windows agent as a user meets it, under Wine on an X server of its own: installed by its
// installer, signed in through the login window with a second factor typed in, shown in the
// tray, started again without a window on its stored sign-in, and removed by its uninstaller.
// The cases run in order and build on each other. scripts/windows-test.sh runs this program
// with the installer (KC_WINE_INSTALLER), a fresh Wine prefix (WINEPREFIX) and a display.
#include "contracts/cloud.h"
#include "standins/cloud_standin.h"
#include "support/process.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "ui/login_window.h"
#include "ui/tray_ui.h"
#include "update/updater.h"

#include "net/tls.h"
#include "support/fake_vault.h"
#include "support/test_paths.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <pwd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int DESKTOP_W = 1024, DESKTOP_H = 768;
constexpr int WIN_W = 780, WIN_H = 520;
const char* const EMAIL = "mfa@example.com";
const char* const PASSWORD = "kestrune";
const char* const CODE = "123456";
const char* const RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// How many times the agent's log says it started.
std::size_t starts_in(const std::string& log) {
    static const std::regex start(R"(INFO Kestrune Connect [0-9.]+ avviato)");
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), start), std::sregex_iterator()));
}

// What the whole run shares: the stand-in cloud, the prefix's folders, the agent's process.
struct Wine {
    std::string wine = env_or("KC_WINE", "/usr/lib/wine/wine64");
    std::string wineserver = env_or("KC_WINESERVER", "/usr/lib/wine/wineserver64");
    fs::path prefix = env_or("WINEPREFIX", "");
    fs::path installer = env_or("KC_WINE_INSTALLER", "");
    std::string user = [] {
        const passwd* pw = getpwuid(getuid());
        return std::string(pw ? pw->pw_name : "root");
    }();
    fs::path user_dir = prefix / "drive_c" / "users" / user;
    fs::path install_dir = user_dir / "AppData" / "Local" / "Programs" / "Kestrune Connect";
    fs::path data_dir = user_dir / "AppData" / "Roaming" / "KestruneConnect";
    std::string windows_exe =
        "C:\\users\\" + user + "\\AppData\\Local\\Programs\\Kestrune Connect\\kestrune-connect.exe";
    kc::standins::CloudStandIn cloud;
    std::unique_ptr<kc::test::Child> agent;

    std::map<std::string, std::string> env() const {
        return {{"WINEPREFIX", prefix.string()}, {"WINEDEBUG", "-all"}};
    }
    kc::test::Output run(std::vector<std::string> args, std::chrono::milliseconds limit = 60s) {
        args.insert(args.begin(), wine);
        return kc::test::run_capture(std::move(args), env(), limit);
    }
    std::optional<std::string> run_value() {
        const auto out = run({"reg", "query", RUN_KEY, "/v", "KestruneConnect"}, 30s);
        if (!out.status || WEXITSTATUS(*out.status) != 0) return std::nullopt;
        return out.text;
    }
    // The agent in Wine's virtual desktop, whose taskbar holds the notification area.
    void start_agent(std::vector<std::string> command = {}) {
        if (command.empty()) command = {windows_exe};
        command.insert(command.begin(), {wine, "explorer",
                                         "/desktop=kc," + std::to_string(DESKTOP_W) + "x" +
                                             std::to_string(DESKTOP_H)});
        agent = std::make_unique<kc::test::Child>(std::move(command), env());
        ASSERT_TRUE(agent->started());
    }
    // A program in the agent's virtual desktop, where the agent's windows are: it finds them as
    // it would on the user's own desktop. Returns at once; what it does shows in its effects.
    void run_in_desktop(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {wine, "explorer",
                     "/desktop=kc," + std::to_string(DESKTOP_W) + "x" + std::to_string(DESKTOP_H)});
        in_desktop.push_back(std::make_unique<kc::test::Child>(std::move(args), env()));
    }
    std::vector<std::unique_ptr<kc::test::Child>> in_desktop;
    // How many times the agent's log holds `text` so far.
    std::size_t log_count(const std::string& text) const {
        const std::string log = read_all(data_dir / "connect.log");
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    void end_agent() {
        run({"taskkill", "/F", "/IM", "kestrune-connect.exe"}, 30s);
        if (agent) agent->wait_for(10s);
    }
};

Wine& wine() {
    static Wine* w = [] {
        auto* s = new Wine;
        s->cloud.add_account(EMAIL, {PASSWORD, CODE, true});
        return s;
    }();
    return *w;
}

QImage screen() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
        QImage::Format_RGB32);
}

// The login window composed here, on Linux, by the same code: the reference for what Wine drew.
struct Reference {
    Reference()
        : root(),
          login(&root,
                std::make_shared<kc::session::AuthState>(
                    "http://127.0.0.1:9",
                    std::make_shared<kc::net::HttpClient>(kc::net::make_tls_context("")),
                    std::make_shared<kc::test::FakeVault>()),
                [] {},
                {fs::path(KC_ASSETS_DIR) / "auth-hero.png", fs::path(KC_ASSETS_DIR) / "logo.png",
                 fs::path(KC_ASSETS_DIR) / "Logo_Kestrune.ico"}) {}
    QWidget root;
    kc::ui::LoginWindow login;
};

bool near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Where the login window's client area starts on the screen, found by the checks the Linux
// tests make of the drawn window (hero picture, card rim, button face, entry): none when the
// window is not showing.
std::optional<QPoint> find_login(const QImage& shot, const QImage& hero) {
    auto at = [&](QPoint o, int x, int y) { return shot.pixel(o + QPoint(x, y)) & 0xffffff; };
    for (int y = 0; y + WIN_H <= shot.height(); ++y)
        for (int x = 0; x + WIN_W <= shot.width(); ++x) {
            const QPoint o(x, y);
            if (at(o, 44 + 192, 44) != 0xffffffu) continue;
            if (at(o, 84 + 30, 386 + 24) != (kc::ui::ACCENT & 0xffffff)) continue;
            if (at(o, 84 + 10, 230 + 21) != 0xffffffu) continue;
            bool hero_matches = true;
            for (QPoint p : {QPoint(700, 300), QPoint(620, 60), QPoint(760, 500), QPoint(560, 200)})
                hero_matches = hero_matches && near(at(o, p.x(), p.y()), hero.pixel(p), 2);
            if (hero_matches) return o;
        }
    return std::nullopt;
}

// Whether a pixel of this badge colour shows in the bottom strip of the desktop: the taskbar,
// where Wine draws the notification area.
bool badge_in_taskbar(const QImage& shot, QRgb badge) {
    const int bottom = std::min(shot.height(), DESKTOP_H);
    for (int y = std::max(0, bottom - 48); y < bottom; ++y)
        for (int x = 0; x < std::min(shot.width(), DESKTOP_W); ++x)
            if (near(shot.pixel(x, y), badge, 12)) return true;
    return false;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        kc::test::pump_for(250ms);
    }
    return true;
}

void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    const auto out = kc::test::run_capture(std::move(args), {}, 20s);
    ASSERT_TRUE(out.status && WEXITSTATUS(*out.status) == 0) << out.text;
}

void click_and_type(QPoint at, const std::string& text) {
    xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
    std::this_thread::sleep_for(300ms);
    xdotool({"type", "--delay", "40", text});
}

// Sends the relay link a deploy of project p-7 and waits for its result (empty: none came).
std::string deploy_reply(std::size_t link, const std::string& request) {
    auto& w = wine();
    w.cloud.relay_send(link, R"({"type": "deployProject", "requestId": ")" + request +
                                 R"(", "project": {"id": "p-7"}})");
    std::string reply;
    wait_for(
        [&] {
            for (const auto& m : w.cloud.relay(link).received)
                if (m.data.find("deployProjectResult") != std::string::npos) reply = m.data;
            return !reply.empty();
        },
        30s);
    EXPECT_FALSE(reply.empty()) << "no deployProjectResult";
    return reply;
}

class WineAgent : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        kc::test::qt_app();
    }
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
        ASSERT_FALSE(wine().prefix.empty()) << "WINEPREFIX names the prefix to use";
        ASSERT_TRUE(fs::exists(wine().installer)) << "KC_WINE_INSTALLER names the installer";
    }
};

TEST_F(WineAgent, InstallerInstallsSilentlyIntoTheUsersProgramsFolder) {
    auto& w = wine();
    // Not captured: the agent it starts would hold the output open.
    kc::test::Child installer({w.wine, w.installer.string(), "/S"}, w.env());
    const auto status = installer.wait_for(180s);
    ASSERT_TRUE(status) << "the installer did not end";
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    for (const char* f :
         {"kestrune-connect.exe", "Uninstall.exe", "cacert.pem", "logo.png", "auth-hero.png",
          "Logo_Kestrune.ico", "Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll", "libstdc++-6.dll",
          "libgcc_s_seh-1.dll", "libwinpthread-1.dll", "platforms/qwindows.dll",
          "imageformats/qico.dll", "styles/qwindowsvistastyle.dll"})
        EXPECT_TRUE(fs::exists(w.install_dir / f)) << f;
    const fs::path menu = w.user_dir / "AppData" / "Roaming" / "Microsoft" / "Windows" /
                          "Start Menu" / "Programs" / "Kestrune Connect";
    EXPECT_TRUE(fs::exists(menu / "Kestrune Connect.lnk")) << menu;
    const auto key =
        w.run({"reg", "query",
               "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestruneConnect",
               "/v", "UninstallString"},
              30s);
    EXPECT_NE(key.text.find("Uninstall.exe"), std::string::npos) << key.text;
    // A silent install starts the agent, as a deployment tool expects; it registers its logon
    // start, the path quoted.
    const auto log = w.data_dir / "connect.log";
    EXPECT_TRUE(wait_for([&] { return starts_in(read_all(log)) > 0; }, 60s))
        << "the installer did not start the agent";
    EXPECT_TRUE(wait_for([&] { return w.run_value().has_value(); }, 30s));
    EXPECT_NE(w.run_value().value_or("").find("\"" + w.windows_exe + "\""), std::string::npos)
        << w.run_value().value_or("");
    // Asked without force, as a logoff or an installer asks, it ends on its own way out.
    const auto asked = w.run({"taskkill", "/IM", "kestrune-connect.exe"}, 30s);
    EXPECT_TRUE(asked.status && WEXITSTATUS(*asked.status) == 0) << asked.text;
    EXPECT_TRUE(wait_for(
        [&] { return read_all(log).find("Kestrune Connect chiuso") != std::string::npos; }, 20s))
        << read_all(log);
}

TEST_F(WineAgent, SignsInThroughTheLoginWindowWithASecondFactorAndLinksTheRelay) {
    auto& w = wine();
    ASSERT_TRUE(fs::exists(w.install_dir / "kestrune-connect.exe")) << "the install failed";
    fs::create_directories(w.data_dir);
    std::ofstream(w.data_dir / "config.json")
        << R"({"api_base": "http://127.0.0.1:)" << w.cloud.port() << R"("})";
    w.start_agent();

    Reference ref;
    std::optional<QPoint> origin;
    ASSERT_TRUE(wait_for(
        [&] { return (origin = find_login(screen(), ref.login.hero())).has_value(); }, 90s))
        << "the login window never showed";
    kc::test::pump_for(500ms);
    QImage shot = screen();
    origin = find_login(shot, ref.login.hero());
    ASSERT_TRUE(origin);
    fs::create_directories(KC_SCREENSHOT_DIR);
    EXPECT_TRUE(shot.save(QString(KC_SCREENSHOT_DIR) + "/desktop-wine.png"));
    ASSERT_TRUE(shot.copy(QRect(*origin, QSize(WIN_W, WIN_H)))
                    .save(QString(KC_SCREENSHOT_DIR) + "/login-wine.png"));
    // Centred on the desktop, its client area below the caption Wine draws.
    EXPECT_NEAR(origin->x(), (DESKTOP_W - WIN_W) / 2, 12);
    EXPECT_GE(origin->y(), (DESKTOP_H - WIN_H) / 2);
    EXPECT_LE(origin->y(), (DESKTOP_H - WIN_H) / 2 + 48);
    // Signed out: the tray shows the purple badge. The logo's own purples are near it, so what
    // tells the state is that neither the grey nor the green badge shows.
    EXPECT_TRUE(wait_for([] { return badge_in_taskbar(screen(), kc::ui::PURPLE); }, 20s))
        << "no purple badge in the taskbar";
    EXPECT_FALSE(badge_in_taskbar(screen(), kc::ui::GREEN));
    EXPECT_FALSE(badge_in_taskbar(screen(), kc::ui::GRAY));

    click_and_type(*origin + QPoint(102 + 20, 240 + 12), EMAIL);
    click_and_type(*origin + QPoint(102 + 20, 318 + 12), PASSWORD);
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_for(
        [&] { return !w.cloud.requests_to(std::string(kc::contracts::cloud::LOGIN_PATH)).empty(); },
        30s))
        << "the sign-in never reached the service";
    kc::test::pump_for(1500ms);  // the second-factor step replaces the form
    EXPECT_TRUE(screen()
                    .copy(QRect(*origin, QSize(WIN_W, WIN_H)))
                    .save(QString(KC_SCREENSHOT_DIR) + "/login-mfa-wine.png"));
    click_and_type(*origin + QPoint(102 + 20, 282 + 12), CODE);
    xdotool({"key", "Return"});

    ASSERT_TRUE(w.cloud.wait_relay_count(1, 60s)) << "the relay link never opened";
    const auto relay = w.cloud.relay(0);
    const auto auth = relay.request.header("Authorization");
    ASSERT_TRUE(auth);
    const auto access = w.cloud.access_tokens();
    EXPECT_TRUE(access.count(auth->substr(std::string("Bearer ").size()))) << *auth;
    // Signed in and linked: the badge turns green; the window has gone.
    EXPECT_TRUE(wait_for([] { return badge_in_taskbar(screen(), kc::ui::GREEN); }, 30s))
        << "no green badge in the taskbar";
    EXPECT_FALSE(badge_in_taskbar(screen(), kc::ui::GRAY));
    EXPECT_FALSE(find_login(screen(), ref.login.hero()));
    EXPECT_TRUE(screen().save(QString(KC_SCREENSHOT_DIR) + "/desktop-online-wine.png"));

    // The refresh token is kept by DPAPI: the file holds a protected blob, not the token.
    const auto tokens = w.cloud.refresh_tokens();
    ASSERT_EQ(tokens.size(), 1u);
    const std::string blob = read_all(w.data_dir / "relay_token.dat");
    EXPECT_GT(blob.size(), tokens.begin()->first.size());
    EXPECT_EQ(blob.find(tokens.begin()->first), std::string::npos);
    // Start at logon: the quoted path of the installed executable.
    const auto run_value = w.run_value();
    ASSERT_TRUE(run_value);
    EXPECT_NE(run_value->find("\"" + w.windows_exe + "\""), std::string::npos) << *run_value;
}

TEST_F(WineAgent, StartedAgainItResumesTheStoredSignInWithoutAWindow) {
    auto& w = wine();
    ASSERT_GE(w.cloud.relay_count(), 1u) << "the sign-in failed";
    w.end_agent();
    ASSERT_TRUE(w.cloud.wait_relay_closed(0, 20s));
    const auto refreshes =
        w.cloud.requests_to(std::string(kc::contracts::cloud::REFRESH_PATH)).size();
    w.start_agent();
    ASSERT_TRUE(w.cloud.wait_relay_count(2, 90s)) << "no relay link after the restart";
    EXPECT_GT(w.cloud.requests_to(std::string(kc::contracts::cloud::REFRESH_PATH)).size(),
              refreshes);
    EXPECT_TRUE(wait_for([] { return badge_in_taskbar(screen(), kc::ui::GREEN); }, 30s));
    Reference ref;
    EXPECT_FALSE(find_login(screen(), ref.login.hero())) << "the login window showed";
    const std::string log = read_all(w.data_dir / "connect.log");
    EXPECT_NE(log.find(std::string("Sessione ripresa: ") + EMAIL), std::string::npos);

    // A second start on the same data folder leaves, and the running agent says so (its tray
    // shows it; the log has the line).
    w.run_in_desktop({w.windows_exe});
    EXPECT_TRUE(wait_for(
        [&] {
            return read_all(w.data_dir / "connect.log")
                       .find("Secondo avvio chiuso: Kestrune Connect è già in esecuzione") !=
                   std::string::npos;
        },
        30s))
        << read_all(w.data_dir / "connect.log");
    EXPECT_NE(read_all(w.data_dir / "connect.log").find("è già in esecuzione per"),
              std::string::npos);
}

// A machine policy set where Group Policy writes it: the agent started again refuses a deploy
// with the site-control text, and its status says where the mode comes from.
TEST_F(WineAgent, AMachinePolicyOfDenyRefusesADeploy) {
    auto& w = wine();
    ASSERT_GE(w.cloud.relay_count(), 2u) << "the sign-in failed";
    w.end_agent();
    ASSERT_TRUE(w.cloud.wait_relay_closed(w.cloud.relay_count() - 1, 20s));
    const std::string key = "HKLM\\SOFTWARE\\Policies\\Kestrune\\Connect";
    const auto add =
        w.run({"reg", "add", key, "/v", "RemoteCommands", "/t", "REG_SZ", "/d", "deny", "/f"}, 30s);
    ASSERT_TRUE(add.status && WEXITSTATUS(*add.status) == 0) << add.text;
    const std::size_t link = w.cloud.relay_count();
    w.start_agent();
    ASSERT_TRUE(w.cloud.wait_relay_count(link + 1, 90s)) << "no relay link after the restart";
    ASSERT_TRUE(w.cloud.wait_relay_messages(link, 2, 30s));
    const std::string reply = deploy_reply(link, "w-1");
    EXPECT_EQ(
        reply,
        R"({"type": "deployProjectResult", "requestId": "w-1", "ok": false, "error": "Comandi remoti non consentiti su questo PC"})");
    EXPECT_TRUE(wait_for(
        [&] {
            const std::string status = read_all(w.data_dir / "status.json");
            return status.find("\"source\": \"policy\"") != std::string::npos &&
                   status.find("\"in_force\": \"deny\"") != std::string::npos;
        },
        20s))
        << read_all(w.data_dir / "status.json");
    const auto removed = w.run({"reg", "delete", key, "/v", "RemoteCommands", "/f"}, 30s);
    EXPECT_TRUE(removed.status && WEXITSTATUS(*removed.status) == 0) << removed.text;
}

// A deployment tool installs the same package again over the running agent: the agent is asked
// to end (it closes its own way), and the installer starts it again; one agent runs on.
TEST_F(WineAgent, ASilentReinstallOverTheRunningAgentLeavesItRunning) {
    auto& w = wine();
    ASSERT_GE(w.cloud.relay_count(), 3u) << "no agent runs";
    const auto count = [&](const std::string& text) { return w.log_count(text); };
    const std::size_t closed = count("Kestrune Connect chiuso");
    const std::size_t second_starts = count("è già in esecuzione");
    const std::size_t started = starts_in(read_all(w.data_dir / "connect.log"));
    const std::size_t links = w.cloud.relay_count();
    w.run_in_desktop({w.installer.string(), "/S"});
    EXPECT_TRUE(w.cloud.wait_relay_closed(links - 1, 90s)) << "the agent was not ended";
    EXPECT_TRUE(w.cloud.wait_relay_count(links + 1, 120s)) << "the agent was not started again";
    EXPECT_EQ(count("Kestrune Connect chiuso"), closed + 1) << "the agent was not ended politely";
    EXPECT_EQ(starts_in(read_all(w.data_dir / "connect.log")), started + 1);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(w.cloud.relay_count(), links + 1) << "more than one agent came back";
    EXPECT_EQ(count("è già in esecuzione"), second_starts) << "a second agent was started";
}

TEST_F(WineAgent, ASignedReleaseIsFetchedHandedToTheScriptAndNotRetriedWhenTheSwapFails) {
    // The installed agent and a newer release, both signed with one throw-away Authenticode
    // certificate (as a release would be, but by a publisher no root vouches for).
    auto& w = wine();
    ASSERT_TRUE(fs::exists(w.install_dir / "kestrune-connect.exe"));
    w.end_agent();
    ASSERT_TRUE(w.cloud.wait_relay_closed(w.cloud.relay_count() - 1, 20s));
    kc::test::TempDir keys;
    auto tool = [](std::vector<std::string> args) {
        const auto out = kc::test::run_capture(std::move(args), {}, 60s);
        EXPECT_TRUE(out.status && WEXITSTATUS(*out.status) == 0) << out.text;
    };
    tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
          "/CN=Kestrune Test Publisher", "-addext", "extendedKeyUsage=codeSigning", "-keyout",
          (keys / "key.pem").string(), "-out", (keys / "cert.pem").string()});
    auto sign = [&](const fs::path& in, const fs::path& out) {
        tool({"osslsigncode", "sign", "-certs", (keys / "cert.pem").string(), "-key",
              (keys / "key.pem").string(), "-n", "Kestrune Connect", "-in", in.string(), "-out",
              out.string()});
    };
    const fs::path exe = w.install_dir / "kestrune-connect.exe";
    fs::copy_file(exe, keys / "unsigned.exe");
    sign(keys / "unsigned.exe", keys / "installed.exe");
    sign(keys / "unsigned.exe", keys / "release.exe");
    // Another key whose certificate bears the same subject: a name is not a publisher.
    tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
          "/CN=Kestrune Test Publisher", "-addext", "extendedKeyUsage=codeSigning", "-keyout",
          (keys / "other-key.pem").string(), "-out", (keys / "other-cert.pem").string()});
    tool({"osslsigncode", "sign", "-certs", (keys / "other-cert.pem").string(), "-key",
          (keys / "other-key.pem").string(), "-n", "Kestrune Connect", "-in",
          (keys / "unsigned.exe").string(), "-out", (keys / "rogue.exe").string()});
    fs::copy_file(keys / "installed.exe", exe, fs::copy_options::overwrite_existing);
    const std::string release = read_all(keys / "release.exe");
    ASSERT_GT(release.size(), 1000000u);
    const std::string path = "/dl/KestruneConnect-1.0.6.exe";
    w.cloud.reply(std::string(kc::contracts::cloud::LATEST_RELEASE_PATH),
                  kc::standins::Reply::json(
                      200, R"({"product": "connect", "version": "1.0.6", "download_url": ")" +
                               w.cloud.base_url() + path + "\"}"));
    const auto log_has = [&](const std::string& text) {
        return read_all(w.data_dir / "connect.log").find(text) != std::string::npos;
    };
    const auto log_count = [&](const std::string& text) { return w.log_count(text); };
    const auto restart = [&] {
        w.end_agent();
        w.start_agent();
    };

    // A temporary folder outside ASCII cannot hold the swap's script: refused before any
    // download, and not tried again that day.
    const std::string env_key = "HKCU\\Environment";
    const std::string odd_temp = "C:\\users\\" + w.user + "\\Temp\\Localit\xc3\xa0";
    fs::create_directories(w.user_dir / "Temp" / "Localit\xc3\xa0");
    ASSERT_TRUE(
        w.run({"reg", "add", env_key, "/v", "TEMP", "/t", "REG_SZ", "/d", odd_temp, "/f"}).status);
    ASSERT_TRUE(
        w.run({"reg", "add", env_key, "/v", "TMP", "/t", "REG_SZ", "/d", odd_temp, "/f"}).status);
    w.cloud.reply(path, kc::standins::Reply{.status = 200, .body = release});
    w.start_agent();
    EXPECT_TRUE(wait_for([&] { return log_has("non può stare nello script di update"); }, 90s))
        << read_all(w.data_dir / "connect.log");
    restart();
    EXPECT_TRUE(wait_for([&] { return log_has("non riprovato"); }, 90s));
    EXPECT_EQ(w.cloud.requests_to(path).size(), 0u);
    w.end_agent();
    for (const char* name : {"TEMP", "TMP"}) w.run({"reg", "delete", env_key, "/v", name, "/f"});
    fs::remove(w.data_dir / kc::update::ATTEMPT_FILE);

    // The same subject with another key: refused once downloaded.
    w.cloud.reply(path, kc::standins::Reply{.status = 200, .body = read_all(keys / "rogue.exe")});
    const std::size_t discarded = log_count("Update scartato");
    w.start_agent();
    EXPECT_TRUE(wait_for([&] { return log_count("Update scartato") > discarded; }, 90s))
        << read_all(w.data_dir / "connect.log");
    EXPECT_TRUE(log_has("firmato con una chiave diversa")) << read_all(w.data_dir / "connect.log");
    EXPECT_FALSE(log_has("Update avviato"));
    EXPECT_EQ(w.cloud.requests_to(path).size(), 1u);
    w.end_agent();
    fs::remove(w.data_dir / kc::update::ATTEMPT_FILE);

    // The release signed with the running program's own key.
    w.cloud.reply(path, kc::standins::Reply{.status = 200, .body = release});
    const std::size_t relays = w.cloud.relay_count();
    const std::size_t fetched = w.cloud.requests_to(path).size();
    w.start_agent();
    ASSERT_TRUE(wait_for(
        [&] { return log_count("Update scartato") > discarded + 1 || log_has("Update avviato"); },
        90s))
        << read_all(w.data_dir / "connect.log");
    EXPECT_EQ(w.cloud.requests_to(path).size(), fetched + 1);
    // Wine's WinVerifyTrust accepts a chain to a root nobody trusts (real Windows refuses it):
    // what this shows is the download, the agent's own check that the release has the running
    // program's publisher, the hand-over to the script and the end of the process.
    EXPECT_TRUE(log_has("Update avviato")) << read_all(w.data_dir / "connect.log");
    const std::string attempt = read_all(w.data_dir / kc::update::ATTEMPT_FILE);
    EXPECT_NE(attempt.find(R"("version": "1.0.6")"), std::string::npos) << attempt;
    // The script's swap waits with `timeout`, which Wine does not have: it never finishes here.
    // Everything of this prefix is ended, as a swap that failed leaves the old program.
    const auto killed = kc::test::run_capture({w.wineserver, "-k"}, w.env(), 30s);
    EXPECT_TRUE(killed.status);
    if (w.agent) w.agent->wait_for(10s);
    // Started again on the old version with the same release on offer: not downloaded again
    // (its installation failed less than a day ago), and the agent goes on to its relay link.
    w.start_agent();
    EXPECT_TRUE(wait_for([&] { return log_has("non riprovato"); }, 60s));
    EXPECT_TRUE(w.cloud.wait_relay_count(relays + 1, 60s));
    EXPECT_EQ(w.cloud.requests_to(path).size(), fetched + 1);
}

TEST_F(WineAgent, UninstallerEndsTheAgentAndRemovesTheProgramAndTheRunValue) {
    auto& w = wine();
    ASSERT_TRUE(fs::exists(w.install_dir / "Uninstall.exe"));
    // The agent still runs: the uninstaller ends it before removing its files.
    w.run_in_desktop({(w.install_dir / "Uninstall.exe").string(), "/S"});
    // The uninstaller runs again from a temporary copy, so its end comes later.
    EXPECT_TRUE(wait_for([&] { return !fs::exists(w.install_dir / "kestrune-connect.exe"); }, 60s));
    EXPECT_TRUE(wait_for([&] { return !fs::exists(w.install_dir); }, 30s));
    EXPECT_FALSE(w.run_value());
    // The user's data folder stays.
    EXPECT_TRUE(fs::exists(w.data_dir / "config.json"));
    if (w.agent) {
        EXPECT_TRUE(w.agent->wait_for(20s)) << "the agent still runs";
    }
}

// The per-machine MSI as IT deploys it, after the per-user install was removed (this user's
// stored session stays in the data folder): the policy's cloud address beats config.json's,
// RemoteCommands=deny refuses a deploy, and the release the service offers is only told of.
TEST_F(WineAgent, TheMachineInstallFollowsThePolicyAndLeavesUpdatesToIT) {
    auto& w = wine();
    const fs::path msi = env_or("KC_WINE_MSI", "");
    if (msi.empty()) GTEST_SKIP() << "KC_WINE_MSI names the MSI";
    ASSERT_FALSE(fs::exists(w.install_dir / "kestrune-connect.exe")) << "the per-user one stays";
    // config.json names a service that is not there: only the policy brings the agent here.
    const fs::path config = w.data_dir / "config.json";
    auto record = boost::json::parse(read_all(config)).as_object();
    record["api_base"] = "http://127.0.0.1:9";
    kc::test::write_file(config, boost::json::serialize(record));
    const auto installed = w.run({"msiexec", "/i", "Z:" + msi.string(), "/qn",
                                  "API_BASE=" + w.cloud.base_url(), "REMOTE_COMMANDS=deny"},
                                 180s);
    ASSERT_TRUE(installed.status && WEXITSTATUS(*installed.status) == 0) << installed.text;
    const std::size_t link = w.cloud.relay_count();
    const std::string release_path = "/dl/KestruneConnect-1.0.6.exe";
    const auto downloads = w.cloud.requests_to(release_path).size();
    // As the logon entry under HKLM starts it.
    w.start_agent({"C:\\Program Files\\Kestrune\\Connect\\kestrune-connect.exe", "--at-logon"});
    ASSERT_TRUE(w.cloud.wait_relay_count(link + 1, 90s))
        << "no relay link: " << read_all(w.data_dir / "connect.log");
    ASSERT_TRUE(w.cloud.wait_relay_messages(link, 2, 30s));
    const std::string reply = deploy_reply(link, "m-1");
    EXPECT_NE(reply.find(R"("ok": false)"), std::string::npos) << reply;
    const std::string log = read_all(w.data_dir / "connect.log");
    EXPECT_NE(
        log.find("Servizio cloud: " + w.cloud.base_url() + " (impostato dall'amministratore)"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Aggiornamento disponibile: v1.0.6"), std::string::npos) << log;
    EXPECT_EQ(w.cloud.requests_to(release_path).size(), downloads) << "a release was downloaded";
    EXPECT_TRUE(wait_for(
        [&] {
            return read_all(w.data_dir / "status.json").find("\"update_available\": \"1.0.6\"") !=
                   std::string::npos;
        },
        20s))
        << read_all(w.data_dir / "status.json");
    EXPECT_FALSE(w.run_value()) << "the per-machine agent registered a logon start of its own";

    // Removal ends the agent and takes the program and the policy away; the data folder stays.
    const auto removed = w.run({"msiexec", "/x", "Z:" + msi.string(), "/qn"}, 180s);
    EXPECT_TRUE(removed.status && WEXITSTATUS(*removed.status) == 0) << removed.text;
    if (w.agent) {
        EXPECT_TRUE(w.agent->wait_for(30s)) << "the agent still runs";
    }
    EXPECT_FALSE(fs::exists(w.prefix / "drive_c" / "Program Files" / "Kestrune" / "Connect" /
                            "kestrune-connect.exe"));
    const auto policy = w.run(
        {"reg", "query", "HKLM\\SOFTWARE\\Policies\\Kestrune\\Connect", "/v", "RemoteCommands"},
        30s);
    EXPECT_FALSE(policy.status && WEXITSTATUS(*policy.status) == 0) << policy.text;
    EXPECT_TRUE(fs::exists(config));
}

}  // namespace
