// The login window on the offscreen platform against the stand-in cloud: the form flow with
// its second-factor step, and the pixels of the composed window. Writes the screenshots.
#include "ui/login_window.h"

#include "contracts/cloud.h"
#include "net/tls.h"
#include "standins/cloud_standin.h"
#include "support/fake_vault.h"
#include "support/qt_app.h"
#include "support/test_ca.h"
#include "ui/imaging.h"
#include "support/test_paths.h"

#include <boost/json.hpp>

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>

using namespace std::chrono_literals;
using kc::session::AuthError;
using kc::session::AuthState;
using kc::standins::CloudStandIn;
using kc::test::pump_until;
using namespace kc::ui;
namespace cloud = kc::contracts::cloud;

namespace {

const std::filesystem::path ASSETS = KC_ASSETS_DIR;

LoginAssets real_assets() {
    return {ASSETS / "auth-hero.png", ASSETS / "logo.png", ASSETS / "Logo_Kestrune.ico"};
}

// A vault whose save fails with something that is not a standard exception.
struct OddVault : kc::session::TokenVault {
    void save_refresh_token(const std::string&) override { throw 42; }
    std::optional<std::string> load_refresh_token() override { return std::nullopt; }
    void clear_refresh_token() override {}
};

struct Login : kc::test::WithQt {
    explicit Login(LoginAssets assets = real_assets(),
                   std::shared_ptr<kc::session::TokenVault> vault = nullptr) {
        kc::test::qt_app();
        cloud.add_account("operatore@example.com", {"kestrune", std::nullopt, true});
        cloud.add_account("spazi@example.com", {"   ", std::nullopt, true});
        cloud.add_account("mfa@example.com", {"kestrune", "123456", true});
        if (!vault) vault = std::make_shared<kc::test::FakeVault>();
        auth = std::make_shared<AuthState>(
            cloud.base_url(),
            std::make_shared<kc::net::HttpClient>(kc::net::make_tls_context(kc::test::ca_file())),
            vault);
        win = std::make_unique<LoginWindow>(
            &root, auth, [this] { ++successes; }, assets,
            FooterSettings{"supporto@example.com", "example.com", "https://example.com"},
            [this](const std::string& url) { opened = url; });
    }
    ~Login() {
        // Late continuations must find the window gone, not half torn down.
        win.reset();
        kc::test::pump_for(20ms);
    }

    void fill(const QString& email, const QString& password) {
        win->email_entry()->setText(email);
        win->password_entry()->setText(password);
    }
    // Shows the window and signs in with the second-factor account up to the code step.
    bool reach_code_step(const QString& email) {
        win->show();
        fill(email, "kestrune");
        click_button();
        return pump_until([&] { return win->pending_mfa().has_value(); });
    }
    void click_button() { QTest::mouseClick(win->button(), Qt::LeftButton); }
    bool wait_idle() {
        return pump_until(
            [&] { return win->button_text() == "Accedi" || win->button_text() == "Verifica"; });
    }
    std::size_t sign_ins() const {
        return cloud.requests_to(std::string(cloud::LOGIN_PATH)).size();
    }
    std::size_t code_checks() const {
        return cloud.requests_to(std::string(cloud::LOGIN_MFA_PATH)).size();
    }
    QImage grab() { return win->window()->grab().toImage().convertToFormat(QImage::Format_RGB32); }
    void screenshot(const char* name) {
        std::filesystem::create_directories(KC_SCREENSHOT_DIR);
        ASSERT_TRUE(grab().save(QString(KC_SCREENSHOT_DIR) + "/" + name));
    }
    std::string expected_message(const std::string& email, const std::string& password) {
        AuthState other(
            cloud.base_url(),
            std::make_shared<kc::net::HttpClient>(kc::net::make_tls_context(kc::test::ca_file())),
            std::make_shared<kc::test::FakeVault>());
        try {
            other.login(email, password);
        } catch (const AuthError& e) {
            return e.what();
        }
        return "<accepted>";
    }

    CloudStandIn cloud;
    std::shared_ptr<AuthState> auth;
    QWidget root;
    std::unique_ptr<LoginWindow> win;
    int successes = 0;
    std::string opened;
};

// A text member of a request's JSON body.
std::string field(const std::string& body, const char* name) {
    const auto v = boost::json::parse(body);
    const auto* f = v.as_object().if_contains(name);
    return f && f->is_string() ? std::string(f->get_string()) : "<absent>";
}

std::string error_text(const Login& l) { return l.win->error_line()->text().toStdString(); }

}  // namespace

TEST(LoginForm, EmptyFieldsAskForBothAndSendNothing) {
    Login l;
    l.win->show();
    struct Case {
        QString email, password;
    };
    for (const Case& c : {Case{"", "kestrune"}, Case{"   \t", "kestrune"},
                          Case{"operatore@example.com", ""}, Case{"", ""}}) {
        l.fill(c.email, c.password);
        l.click_button();
        EXPECT_TRUE(l.win->error_line()->isVisible()) << c.email.toStdString();
        EXPECT_EQ(error_text(l), "Inserisci email e password");
        EXPECT_EQ(l.win->button_text(), "Accedi");
    }
    kc::test::pump_for(100ms);
    EXPECT_EQ(l.sign_ins(), 0u);
    EXPECT_EQ(l.successes, 0);
}

TEST(LoginForm, SignInTrimsTheEmailHidesTheWindowAndClearsThePassword) {
    Login l;
    l.win->show();
    l.fill("  operatore@example.com \t", "kestrune");
    l.click_button();
    EXPECT_EQ(l.win->button_text(), "Accesso…");
    EXPECT_FALSE(l.win->error_line()->isVisible());
    ASSERT_TRUE(pump_until([&] { return l.successes == 1; }));
    EXPECT_FALSE(l.win->window()->isVisible());
    EXPECT_TRUE(l.win->password_entry()->text().isEmpty());
    EXPECT_EQ(l.win->email_entry()->text().trimmed(), "operatore@example.com");
    EXPECT_EQ(l.win->button_text(), "Accedi");
    ASSERT_EQ(l.sign_ins(), 1u);
    const auto body = l.cloud.requests_to(std::string(cloud::LOGIN_PATH))[0].body;
    EXPECT_EQ(field(body, "email"), "operatore@example.com");
    EXPECT_EQ(field(body, "password"), "kestrune");
    EXPECT_TRUE(l.auth->logged_in());
    EXPECT_EQ(l.auth->email(), "operatore@example.com");
}

TEST(LoginForm, APasswordOfSpacesIsSentAsTyped) {
    Login l;
    l.win->show();
    l.fill("spazi@example.com", "   ");
    l.click_button();
    ASSERT_TRUE(pump_until([&] { return l.successes == 1; }));
    EXPECT_EQ(field(l.cloud.requests_to(std::string(cloud::LOGIN_PATH))[0].body, "password"),
              "   ");
}

TEST(LoginForm, ARefusedSignInShowsTheMessageAndKeepsThePassword) {
    Login l;
    const std::string expected = l.expected_message("operatore@example.com", "sbagliata");
    ASSERT_NE(expected, "<accepted>");
    l.win->show();
    l.fill("operatore@example.com", "sbagliata");
    l.click_button();
    ASSERT_TRUE(pump_until([&] { return l.win->error_line()->isVisible(); }));
    EXPECT_EQ(error_text(l), expected);
    EXPECT_EQ(l.win->button_text(), "Accedi");
    EXPECT_EQ(l.win->password_entry()->text(), "sbagliata");
    EXPECT_TRUE(l.win->window()->isVisible());
    EXPECT_EQ(l.successes, 0);
}

TEST(LoginForm, TheServiceMessageIsShownAsPlainTextNeverAsMarkup) {
    Login l;
    l.cloud.route(std::string(cloud::LOGIN_PATH), [](const kc::standins::Request&) {
        return kc::standins::Reply::json(
            403, R"({"detail": "<b>Account</b> <a href='x'>bloccato</a> &amp; <img src=q>"})");
    });
    const std::string expected = l.expected_message("operatore@example.com", "kestrune");
    ASSERT_NE(expected.find("<b>Account</b>"), std::string::npos) << expected;
    l.win->show();
    l.fill("operatore@example.com", "kestrune");
    l.click_button();
    ASSERT_TRUE(pump_until([&] { return l.win->error_line()->isVisible(); }));
    EXPECT_EQ(error_text(l), expected);
    EXPECT_EQ(l.win->error_line()->textFormat(), Qt::PlainText);
}

TEST(LoginForm, ServiceUnreachableIsAMessageToo) {
    Login l;
    l.cloud.stop();
    l.win->show();
    l.fill("operatore@example.com", "kestrune");
    QTest::keyClick(l.win->password_entry(), Qt::Key_Return);
    ASSERT_TRUE(pump_until([&] { return l.win->error_line()->isVisible(); }, 20s));
    EXPECT_FALSE(error_text(l).empty());
    EXPECT_EQ(l.win->button_text(), "Accedi");
}

// The store fails behind a sign-in in a way nobody foresaw: the person is signed in all the
// same (the window closes), the agent lives on, and the failure is told.
TEST(LoginForm, AStoreThatFailsOddlyBehindTheSignInLeavesItSignedIn) {
    Login l(real_assets(), std::make_shared<OddVault>());
    std::mutex told_lock;
    std::string told;
    l.auth->on_store_failed([&](const std::string& why) {
        std::lock_guard g(told_lock);
        told = why;
    });
    l.win->show();
    l.fill("operatore@example.com", "kestrune");
    l.click_button();
    ASSERT_TRUE(pump_until([&] { return l.successes == 1; }));
    EXPECT_FALSE(l.win->window()->isVisible());
    EXPECT_TRUE(l.auth->logged_in());
    EXPECT_EQ(l.auth->wait_for_store(), "errore imprevisto dell'archivio segreti");
    std::lock_guard g(told_lock);
    EXPECT_EQ(told, "errore imprevisto dell'archivio segreti");
}

TEST(LoginForm, ReturnSubmitsOnceFromAnyEntry) {
    Login l;
    l.win->show();
    l.fill("operatore@example.com", "sbagliata");
    QTest::keyClick(l.win->email_entry(), Qt::Key_Return);
    ASSERT_TRUE(l.wait_idle());
    ASSERT_TRUE(pump_until([&] { return l.win->error_line()->isVisible(); }));
    kc::test::pump_for(100ms);
    EXPECT_EQ(l.sign_ins(), 1u);
    QTest::keyClick(l.win->password_entry(), Qt::Key_Enter);
    ASSERT_TRUE(pump_until([&] { return l.sign_ins() == 2; }));
}

TEST(LoginForm, SecondFactorStepRejectedCodeAndSuccess) {
    Login l;
    ASSERT_TRUE(l.reach_code_step(" mfa@example.com "));
    const std::string challenge = *l.win->pending_mfa();

    // The code step: only the code entry, focused; guidance in the error line.
    EXPECT_TRUE(l.win->email_entry()->isHidden());
    EXPECT_TRUE(l.win->password_entry()->isHidden());
    EXPECT_TRUE(l.win->email_entry()->text().isEmpty());
    EXPECT_TRUE(l.win->password_entry()->text().isEmpty());
    EXPECT_FALSE(l.win->code_entry()->isHidden());
    EXPECT_EQ(l.win->code_entry()->geometry(), QRect(102, 282, 268, 22));
    EXPECT_EQ(l.win->window()->focusWidget(), l.win->code_entry());
    EXPECT_EQ(l.win->button_text(), "Verifica");
    EXPECT_EQ(error_text(l), "Inserisci il codice a 6 cifre dell'app (o un codice di recupero)");
    EXPECT_TRUE(l.win->error_line()->isVisible());
    EXPECT_EQ(l.win->card()->pixmap().toImage().convertToFormat(QImage::Format_RGB32),
              l.win->card_mfa_image().convertToFormat(QImage::Format_RGB32));
    l.screenshot("login-mfa.png");

    // Empty code: no request.
    l.win->code_entry()->setText("  ");
    l.click_button();
    EXPECT_EQ(error_text(l), "Inserisci il codice di verifica");
    kc::test::pump_for(50ms);
    EXPECT_EQ(l.code_checks(), 0u);

    // A rejected code keeps the challenge and the code.
    l.win->code_entry()->setText("000000");
    QTest::keyClick(l.win->code_entry(), Qt::Key_Return);
    EXPECT_EQ(l.win->button_text(), "Verifica…");
    ASSERT_TRUE(pump_until([&] {
        return l.win->button_text() == "Verifica" &&
               error_text(l) != "Inserisci il codice a 6 cifre dell'app (o un codice di recupero)";
    }));
    EXPECT_FALSE(error_text(l).empty());
    EXPECT_EQ(l.win->pending_mfa(), challenge);
    EXPECT_EQ(l.win->code_entry()->text(), "000000");
    EXPECT_EQ(l.successes, 0);

    // The right code, with spaces around it, against the same challenge.
    l.win->code_entry()->setText(" 123456 ");
    l.click_button();
    ASSERT_TRUE(pump_until([&] { return l.successes == 1; }));
    EXPECT_FALSE(l.win->window()->isVisible());
    EXPECT_FALSE(l.win->pending_mfa().has_value());
    const auto checks = l.cloud.requests_to(std::string(cloud::LOGIN_MFA_PATH));
    ASSERT_EQ(checks.size(), 2u);
    for (const auto& r : checks) EXPECT_EQ(field(r.body, "mfa_token"), challenge);
    EXPECT_EQ(field(checks[0].body, "code"), "000000");
    EXPECT_EQ(field(checks[1].body, "code"), "123456");
    EXPECT_TRUE(l.auth->logged_in());

    // Signed in through the code step: the next showing has an empty e-mail.
    l.win->show();
    EXPECT_TRUE(l.win->email_entry()->text().isEmpty());
}

// The error band fits its current text: a long message never runs into the button (which moves
// down only when it must) and the band shrinks back for a short one; on the code step the
// two-line guidance sits between the code and a button left where it is.
TEST(LoginForm, TheErrorBandIsLaidOutForItsTextAndTheButtonStaysWhole) {
    Login l;
    const auto band = [&] { return l.win->error_line()->geometry(); };
    const auto button = [&] { return l.win->button()->geometry(); };
    l.cloud.route(std::string(cloud::LOGIN_PATH), [](const kc::standins::Request&) {
        return kc::standins::Reply::json(
            403, R"({"detail": "Account sospeso dall'amministratore del sito: per riattivarlo )"
                 R"(scrivi al supporto indicando il nome dell'impianto e il numero della linea"})");
    });
    l.win->show();
    l.click_button();  // empty fields: one line
    const QRect one = band();
    EXPECT_EQ(one.topLeft(), QPoint(84, 360));
    EXPECT_LE(one.bottom(), button().top());
    l.fill("operatore@example.com", "kestrune");
    l.click_button();
    ASSERT_TRUE(pump_until([&] { return error_text(l).find("sospeso") != std::string::npos; }));
    EXPECT_GT(band().height(), one.height());
    EXPECT_LT(band().bottom(), button().top()) << "the band runs into the button";
    EXPECT_GE(band().top(), 318 + 22) << "the band runs into the password";
    l.fill("", "");
    l.click_button();  // back to one line
    EXPECT_EQ(band(), one);
    EXPECT_EQ(button().top(), 386);

    Login m;
    ASSERT_TRUE(m.reach_code_step("mfa@example.com"));
    const QRect guidance = m.win->error_line()->geometry();
    EXPECT_LT(guidance.bottom(), m.win->button()->geometry().top());
    EXPECT_GT(guidance.top(), m.win->code_entry()->geometry().bottom());
    EXPECT_EQ(m.win->button()->geometry().top(), 386);
}

TEST(LoginForm, ClosingDuringTheCodeStepAndShowingAgainStartsOver) {
    Login l;
    ASSERT_TRUE(l.reach_code_step("mfa@example.com"));
    l.win->code_entry()->setText("12");
    l.win->window()->close();
    EXPECT_FALSE(l.win->window()->isVisible());
    EXPECT_TRUE(l.win->pending_mfa().has_value());  // the step is kept while hidden

    l.win->show();
    EXPECT_TRUE(l.win->window()->isVisible());
    EXPECT_FALSE(l.win->pending_mfa().has_value());
    EXPECT_TRUE(l.win->code_entry()->isHidden());
    EXPECT_TRUE(l.win->code_entry()->text().isEmpty());
    EXPECT_TRUE(l.win->password_entry()->text().isEmpty());
    EXPECT_FALSE(l.win->email_entry()->isHidden());
    EXPECT_EQ(l.win->password_entry()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(l.win->window()->focusWidget(), l.win->email_entry());
    EXPECT_FALSE(l.win->error_line()->isVisible());
    EXPECT_EQ(l.win->button_text(), "Accedi");
}

TEST(LoginForm, ASubmissionWhileARequestRunsStartsAnotherOne) {
    Login l;
    l.win->show();
    l.fill("operatore@example.com", "kestrune");
    l.click_button();
    l.click_button();  // not refused: each worker's continuation arrives on its own
    ASSERT_TRUE(pump_until([&] { return l.successes == 2; }));
    EXPECT_EQ(l.sign_ins(), 2u);
    EXPECT_FALSE(l.win->window()->isVisible());
}

TEST(LoginForm, TheSiteLinkOpensTheConfiguredAddress) {
    Login l;
    l.win->show();
    QTest::mouseClick(l.win->site_link(), Qt::LeftButton);
    EXPECT_EQ(l.opened, "https://example.com");
}

// --- Composition ------------------------------------------------------------------------

namespace {

double lanczos(double x) {
    auto sinc = [](double v) {
        return v == 0 ? 1.0 : std::sin(std::numbers::pi * v) / (std::numbers::pi * v);
    };
    return std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0.0;
}

// The card colour as a 1x1 Lanczos reduction: a weighted mean with weights
// lanczos((i + 0.5 - n/2) / n) along each axis.
QRgb lanczos_mean(const QImage& img) {
    double sum[3] = {0, 0, 0}, total = 0;
    for (int y = 0; y < img.height(); ++y) {
        const double wy = lanczos((y + 0.5 - img.height() / 2.0) / img.height());
        for (int x = 0; x < img.width(); ++x) {
            const double w = wy * lanczos((x + 0.5 - img.width() / 2.0) / img.width());
            const QRgb p = img.pixel(x, y);
            sum[0] += w * qRed(p);
            sum[1] += w * qGreen(p);
            sum[2] += w * qBlue(p);
            total += w;
        }
    }
    return qRgb(static_cast<int>(std::lround(sum[0] / total)),
                static_cast<int>(std::lround(sum[1] / total)),
                static_cast<int>(std::lround(sum[2] / total)));
}

int channel_gap(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

}  // namespace

TEST(LoginLook, ComposedWindowPixels) {
    Login l;
    l.win->show();
    ASSERT_TRUE(pump_until([&] { return l.win->window()->isVisible(); }));
    const QImage shot = l.grab();
    ASSERT_EQ(shot.size(), QSize(780, 520));
    const QImage& hero = l.win->hero();

    // Outside the card's rounded corners the sharp hero shows, pixel for pixel.
    for (QPoint p : {QPoint(44, 44), QPoint(46, 45), QPoint(427, 44), QPoint(44, 475),
                     QPoint(427, 475), QPoint(10, 10), QPoint(700, 300)})
        EXPECT_EQ(shot.pixel(p) & 0xffffff, hero.pixel(p) & 0xffffff) << p.x() << "," << p.y();
    // The rim: two opaque near-white pixels along every edge of the card.
    for (QPoint p : {QPoint(44 + 192, 44), QPoint(44 + 192, 45), QPoint(44, 44 + 216),
                     QPoint(427, 44 + 216), QPoint(44 + 192, 475)})
        EXPECT_EQ(shot.pixel(p) & 0xffffff, 0xffffffu) << p.x() << "," << p.y();
    // Inside the card, the frosted veil is lighter than the hero beneath it.
    const QRgb inside = shot.pixel(44 + 300, 44 + 20), below = hero.pixel(44 + 300, 44 + 20);
    EXPECT_GT(qGray(inside), qGray(below) + 60);

    // The card colour: the code-step card reduced to one pixel, used by the widgets on it.
    const QRgb card = QColor(QString::fromStdString(l.win->card_rgb())).rgb();
    EXPECT_LE(channel_gap(card, lanczos_mean(l.win->card_mfa_image())), 2) << l.win->card_rgb();
    EXPECT_NE(l.win->card_rgb(), "#f2f0f8");
    EXPECT_EQ(shot.pixel(84, 386) & 0xffffff, card & 0xffffff);  // button's transparent corner

    // The button face in the accent colour, away from its text; the text in white.
    EXPECT_EQ(shot.pixel(84 + 30, 386 + 24) & 0xffffff, ACCENT & 0xffffff);
    bool white_text = false;
    for (int x = 84 + 120; x < 84 + 184; ++x)
        if ((shot.pixel(x, 386 + 24) & 0xffffff) == 0xffffffu) white_text = true;
    EXPECT_TRUE(white_text);

    // The entries sit on the white field pills.
    EXPECT_EQ(shot.pixel(84 + 10, 230 + 21) & 0xffffff, 0xffffffu);
    EXPECT_EQ(l.win->email_entry()->geometry(), QRect(102, 240, 268, 22));
    EXPECT_EQ(l.win->password_entry()->geometry(), QRect(102, 318, 268, 22));

    // The error line exists on screen only while it has text.
    const QRgb empty_row = shot.pixel(84 + 300, 364);
    l.click_button();  // empty fields
    ASSERT_TRUE(l.win->error_line()->isVisible());
    EXPECT_EQ(l.win->error_line()->pos(), QPoint(84, 360));
    EXPECT_EQ(l.win->error_line()->width(), 304);
    const QImage with_error = l.grab();
    EXPECT_EQ(with_error.pixel(84 + 300, 364) & 0xffffff, card & 0xffffff);
    bool red = false;
    for (int x = 84; x < 84 + 150 && !red; ++x)
        for (int y = 360; y < 376 && !red; ++y) {
            const QRgb p = with_error.pixel(x, y);
            red = qRed(p) > 180 && qGreen(p) < 90 && qBlue(p) < 90;
        }
    EXPECT_TRUE(red);
    l.win->show();  // a showing resets: the line is gone again
    EXPECT_FALSE(l.win->error_line()->isVisible());
    EXPECT_EQ(l.grab().pixel(84 + 300, 364), empty_row);
    l.screenshot("login.png");
}

TEST(LoginLook, HoverRecoloursOnlyTheRestingButton) {
    Login l;
    l.win->show();
    auto face = [&] { return l.win->button()->pixmap().toImage().pixel(30, 24) & 0xffffff; };
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    QApplication::sendEvent(l.win->button(), &enter);
    EXPECT_EQ(face(), ACCENT_HOVER & 0xffffff);
    QApplication::sendEvent(l.win->button(), &leave);
    EXPECT_EQ(face(), ACCENT & 0xffffff);
}

TEST(LoginLook, PicturesGoWhenDismissedAndComeBackTheSameWhenShown) {
    Login l;
    l.win->show();
    const QImage hero = l.win->hero(), login_card = l.win->card_login_image(),
                 mfa_card = l.win->card_mfa_image();
    const QImage button = l.win->button()->pixmap().toImage();
    ASSERT_FALSE(hero.isNull());
    l.win->dismiss();
    EXPECT_FALSE(l.win->has_pictures());
    EXPECT_TRUE(l.win->hero().isNull());
    EXPECT_TRUE(l.win->card_login_image().isNull());
    EXPECT_TRUE(l.win->card()->pixmap().isNull());  // the labels hold none either
    EXPECT_TRUE(l.win->button()->pixmap().isNull());

    l.win->show();
    EXPECT_TRUE(l.win->has_pictures());
    EXPECT_EQ(l.win->hero(), hero);
    EXPECT_EQ(l.win->card_login_image(), login_card);
    EXPECT_EQ(l.win->card_mfa_image(), mfa_card);
    EXPECT_EQ(l.win->button()->pixmap().toImage(), button);
    EXPECT_EQ(l.win->card()->pixmap().toImage().convertToFormat(QImage::Format_RGB32),
              login_card.convertToFormat(QImage::Format_RGB32));

    // The code step after a new composition shows the code card; a sign-in lets them go.
    l.win->dismiss();
    ASSERT_TRUE(l.reach_code_step("mfa@example.com"));
    EXPECT_EQ(l.win->card()->pixmap().toImage().convertToFormat(QImage::Format_RGB32),
              mfa_card.convertToFormat(QImage::Format_RGB32));
    l.win->code_entry()->setText("123456");
    l.click_button();
    ASSERT_TRUE(pump_until([&] { return l.successes == 1; }));
    EXPECT_FALSE(l.win->has_pictures());
}

TEST(LoginLook, AnUnreadableHeroGivesAPlainWindowThatStillSignsIn) {
    auto assets = real_assets();
    assets.hero = ASSETS / "missing-hero.png";
    Login l(assets);
    EXPECT_EQ(l.win->hero().pixel(10, 10) & 0xffffff, 0xf2f0f8u);
    EXPECT_EQ(l.win->hero().pixel(700, 500) & 0xffffff, 0xf2f0f8u);
    l.win->show();
    l.fill("operatore@example.com", "kestrune");
    l.click_button();
    ASSERT_TRUE(pump_until([&] { return l.successes == 1; }));
}

TEST(LoginLook, AMissingLogoLeavesOnlyTheLogoOut) {
    auto assets = real_assets();
    assets.logo = ASSETS / "missing-logo.png";
    Login plain(assets);
    Login full;
    const QImage a = plain.win->card_login_image(), b = full.win->card_login_image();
    ASSERT_EQ(a.size(), b.size());
    int logo_diff = 0;
    for (int y = 34; y < 84; ++y)
        for (int x = 40; x < 90; ++x) logo_diff += a.pixel(x, y) != b.pixel(x, y);
    EXPECT_GT(logo_diff, 1000);  // most of the 50x50 logo square
    // Title, subtitle, labels and pills are unchanged: below the logo, pixel for pixel.
    int gap = 0;
    for (int y = 90; y < 432; ++y)
        for (int x = 0; x < 384; ++x)
            gap = std::max(gap, channel_gap(a.pixel(x, y), b.pixel(x, y)));
    EXPECT_EQ(gap, 0);
}

TEST(LoginLook, FontsFallBackToTheSystemSansSerifAtTheRequestedSize) {
    kc::test::qt_app();
    struct Case {
        int size;
        bool bold, italic;
    };
    for (const Case& c : {Case{22, true, true}, Case{13, false, false}, Case{10, true, false}}) {
        const QFont f = _font(c.size, c.bold, c.italic);
        EXPECT_EQ(f.pixelSize(), c.size);
        EXPECT_EQ(f.bold(), c.bold);
        EXPECT_EQ(f.italic(), c.italic);
    }
    // The button text is centred on its inked box.
    const QImage btn = _btn_img(ACCENT);
    int left = btn.width(), right = -1;
    for (int y = 0; y < btn.height(); ++y)
        for (int x = 0; x < btn.width(); ++x)
            if (qRed(btn.pixel(x, y)) > 200 && qGreen(btn.pixel(x, y)) > 200) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    ASSERT_GE(right, 0);
    EXPECT_LE(std::abs((left + right) / 2 - btn.width() / 2), 2) << left << ".." << right;
}
