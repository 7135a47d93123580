#include "ui/login_window.h"

#include "base/logging.h"
#include "base/memory.h"
#include "ui/ui_thread.h"
#include "build_settings.h"
#include "net/blocking_pool.h"
#include "ui/imaging.h"
#include "ui/qt_path.h"
#include "ui/system_fonts.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace kc::ui {

namespace {

using imaging::Filter;

constexpr int ENTRY_W = INNER - 36;
constexpr int ENTRY_H = 22;
const QString ACCEDI = QStringLiteral("Accedi");

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string trimmed(const QString& s) { return s.trimmed().toStdString(); }

int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Registered font files, so a file is handed to the font database only once.
std::optional<QString> font_family(const std::filesystem::path& file) {
    static std::mutex mu;
    static std::map<std::filesystem::path, std::optional<QString>> known;
    std::lock_guard l(mu);
    auto it = known.find(file);
    if (it != known.end()) return it->second;
    std::optional<QString> family;
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) {
        const int id = QFontDatabase::addApplicationFont(qpath(file));
        const QStringList families =
            id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        if (!families.isEmpty()) family = families.first();
    }
    known.emplace(file, family);
    return family;
}

QString hex_rgb(QRgb c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", qRed(c), qGreen(c), qBlue(c));
    return QString::fromLatin1(buf);
}

QFont widget_font(int points) {
    QFont f;
    f.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Arial")});
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(points);
    return f;
}

}  // namespace

QFont _font(int size, bool bold, bool italic) {
    const std::string mac = MAC_FONT_DIR;
    std::vector<std::string> names;
    if (bold && italic)
        names = {"segoeuiz.ttf", "arialbi.ttf", mac + "Arial Bold Italic.ttf"};
    else if (italic)
        names = {"segoeuii.ttf", "ariali.ttf", mac + "Arial Italic.ttf"};
    else if (bold)
        names = {"segoeuib.ttf", "arialbd.ttf", mac + "Arial Bold.ttf"};
    else
        names = {"segoeui.ttf", "arial.ttf", mac + "Arial.ttf"};
    for (const std::string& name : names) {
        const std::filesystem::path file = name.find('/') == std::string::npos
                                               ? system_font_dir() / name
                                               : std::filesystem::path(name);
        if (auto family = font_family(file)) {
            QFont f(*family);
            f.setPixelSize(size);
            f.setBold(bold);
            f.setItalic(italic);
            return f;
        }
    }
    // None of them here (Linux): the system's sans-serif, at the size asked for.
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(size);
    f.setBold(bold);
    f.setItalic(italic);
    return f;
}

QRectF _text_box(const QFont& font, const QString& text) {
    const QFontMetricsF fm(font);
    const QRectF ink = fm.tightBoundingRect(text);  // relative to the baseline origin
    return QRectF(ink.left(), ink.top() + fm.ascent(), ink.width(), ink.height());
}

void _draw_text(QImage& img, QPointF anchor, const QString& text, const QFont& font, QRgb color) {
    QPainter p(&img);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(QColor::fromRgba(color | 0xff000000u));
    p.drawText(QPointF(anchor.x(), anchor.y() + QFontMetricsF(font).ascent()), text);
}

QImage _cover(const QImage& img, QSize size) { return imaging::cover(img, size); }

QImage _rounded_mask(QSize size, int radius) { return imaging::rounded_mask(size, radius); }

QImage _pill(QSize size, QRgb fill, std::optional<QRgb> border) {
    return imaging::pill(size, fill, border);
}

QImage _btn_img_text(QRgb color, const QString& text) {
    QImage img = _pill(QSize(INNER, BTN_H), color);
    const QFont font = _font(13, true);
    const QRectF box = _text_box(font, text);
    const double x = (INNER - box.width()) / 2.0;
    const double y = (BTN_H - box.height()) / 2.0 - box.top();
    _draw_text(img, QPointF(x, y), text, font, WHITE);
    return img;
}

FooterSettings default_footer() { return {KC_SUPPORT_EMAIL, KC_SITE_TEXT, KC_SITE_URL}; }

LoginWindow::LoginWindow(QWidget* root, std::shared_ptr<session::AuthState> auth,
                         std::function<void()> on_success, LoginAssets assets,
                         FooterSettings footer, OpenUrl open_url)
    : _auth(std::move(auth)),
      _on_success(std::move(on_success)),
      _assets(std::move(assets)),
      _footer(std::move(footer)),
      _open_url(std::move(open_url)) {
    if (!_open_url)
        _open_url = [](const std::string& url) { QDesktopServices::openUrl(QUrl(qs(url))); };

    _win = new QWidget(root, Qt::Window);
    _win->setWindowTitle(QStringLiteral("Kestrune Connect — Accedi"));
    _win->setFixedSize(W, H);
    QPalette pal = _win->palette();
    pal.setColor(QPalette::Window, QColor(0x0b, 0x0b, 0x14));
    _win->setPalette(pal);
    _win->setAutoFillBackground(true);
    _win->installEventFilter(this);

    const QIcon icon(qpath(_assets.icon));
    if (!icon.isNull()) _win->setWindowIcon(icon);

    _card_rgb = "#f2f0f8";
    _compose_pictures();
    _build();
    _center();
    _win->hide();
}

LoginWindow::~LoginWindow() {
    // The window belongs to the root widget; it must not outlive this object's filters.
    if (_win) _win->removeEventFilter(this);
}

void LoginWindow::_compose_pictures() {
    QImageReader reader(qpath(_assets.hero));
    const QImage hero = reader.read();
    if (!hero.isNull()) {
        _hero = imaging::to_rgb(_cover(imaging::to_rgb(hero), QSize(W, H)));
    } else {
        // Without the picture the window still has to let the user sign in.
        logging::connect().warning(
            "Immagine di sfondo non leggibile (%s): finestra di accesso su fondo semplice",
            reader.errorString().toStdString());
        _hero = QImage(W, H, QImage::Format_RGB32);
        _hero.fill(QColor(0xf2, 0xf0, 0xf8));
    }
    // Both cards carry the logo: it is read and scaled once for the two.
    const QImage logo = QImageReader(qpath(_assets.logo)).read();
    if (!logo.isNull())
        _logo = imaging::resize(imaging::to_rgba(logo), QSize(50, 50), Filter::Lanczos);
    _card_login = _photo(_card_over_hero("login"));
    _card_mfa = _photo(_card_over_hero("mfa"));
    _btn_normal = _photo(_btn_img(ACCENT));
    _btn_hover = _photo(_btn_img(ACCENT_HOVER));
    _pictures = true;
}

void LoginWindow::release_pictures() {
    if (!_pictures) return;
    // The labels share the pixmaps they show: they let go of them too.
    _hero_label->setPixmap(QPixmap());
    _card->setPixmap(QPixmap());
    _btn->setPixmap(QPixmap());
    _hero = _logo = _card_login_img = _card_mfa_img = QImage();
    _card_login = _card_mfa = _btn_normal = _btn_hover = QPixmap();
    _pictures = false;
    memory::release_free();
}

// Qt pixmaps are shared: a label keeps the one it shows alive, so no list of them is needed.
QPixmap LoginWindow::_photo(const QImage& img) { return QPixmap::fromImage(img); }

QImage LoginWindow::_compose_card(const std::string& mode) {
    const QImage base = imaging::to_rgba(_hero.copy(CARD_X, CARD_Y, CARD_W, CARD_H));
    QImage card = imaging::gaussian_blur(base, 20.0);
    QImage veil(CARD_W, CARD_H, QImage::Format_ARGB32);
    veil.fill(QColor(255, 255, 255, 210));
    imaging::alpha_composite(card, veil);

    if (!_logo.isNull()) imaging::alpha_composite(card, _logo, QPoint(PAD, Y_LOGO));

    _draw_text(card, QPointF(PAD, Y_TITLE), QStringLiteral("KESTRUNE CONNECT"),
               _font(22, true, true), TEXT);
    const QImage field = _pill(QSize(INNER, FIELD_H), WHITE, qRgb(229, 226, 240));
    const QFont sub = _font(13);
    const QFont label = _font(10, true);
    if (mode == "mfa") {
        _draw_text(card, QPointF(PAD, Y_SUB), QStringLiteral("Verifica in due passaggi"), sub,
                   MUTED);
        _draw_text(card, QPointF(44, Y_CODE_LBL), QStringLiteral("CODICE DI VERIFICA"), label,
                   MUTED);
        imaging::alpha_composite(card, field, QPoint(PAD, Y_CODE));
    } else {
        _draw_text(card, QPointF(PAD, Y_SUB), QStringLiteral("Accedi con le credenziali del sito"),
                   sub, MUTED);
        _draw_text(card, QPointF(44, Y_EMAIL_LBL), QStringLiteral("EMAIL"), label, MUTED);
        _draw_text(card, QPointF(44, Y_PWD_LBL), QStringLiteral("PASSWORD"), label, MUTED);
        imaging::alpha_composite(card, field, QPoint(PAD, Y_EMAIL));
        imaging::alpha_composite(card, field, QPoint(PAD, Y_PWD));
    }
    const QRect whole(0, 0, CARD_W, CARD_H);
    imaging::outline_rounded_rect(card, whole, RADIUS, 2, qRgba(255, 255, 255, 235));
    imaging::put_alpha(card, _rounded_mask(whole.size(), RADIUS));

    const QImage mean = imaging::resize(imaging::to_rgb(card), QSize(1, 1), Filter::Lanczos);
    _card_rgb = hex_rgb(mean.pixel(0, 0)).toStdString();
    return card;
}

QImage LoginWindow::_card_over_hero(const std::string& mode) {
    QImage composed = imaging::to_rgba(_hero.copy(CARD_X, CARD_Y, CARD_W, CARD_H));
    imaging::alpha_composite(composed, _compose_card(mode));
    (mode == "mfa" ? _card_mfa_img : _card_login_img) = composed;
    return composed;
}

QLineEdit* LoginWindow::_entry(QWidget* parent, int x, int y, bool masked) {
    auto* e = new QLineEdit(parent);
    e->setFrame(false);
    e->setAttribute(Qt::WA_MacShowFocusRect, false);
    e->setFont(widget_font(12));
    // Qt draws the caret in the text colour; the accent colour is not available for it.
    e->setStyleSheet(
        QStringLiteral("QLineEdit { background: #ffffff; color: #0f0a1e;"
                       " border: 0; padding: 0; margin: 0;"
                       " selection-background-color: #7c3aed;"
                       " selection-color: #ffffff;"
                       " lineedit-password-character: 8226; }"));
    if (masked) e->setEchoMode(QLineEdit::Password);
    e->setGeometry(x + 18, y + (FIELD_H - ENTRY_H) / 2, ENTRY_W, ENTRY_H);
    return e;
}

void LoginWindow::_build() {
    _hero_label = new QLabel(_win);
    _hero_label->setPixmap(_photo(_hero));
    _hero_label->setGeometry(0, 0, W, H);

    const QString bg = qs(_card_rgb);

    _card = new QLabel(_win);
    _card->setPixmap(_card_login);
    _card->setGeometry(CARD_X, CARD_Y, CARD_W, CARD_H);

    _email = _entry(_win, 84, 230, false);
    _password = _entry(_win, 84, 308, true);
    _code = _entry(_win, 84, 272, false);
    _code->hide();

    _btn = new QLabel(_win);
    _btn->setPixmap(_btn_normal);
    _btn_text = ACCEDI;
    _btn->setCursor(Qt::PointingHandCursor);
    _btn->setStyleSheet(QStringLiteral("background: %1;").arg(bg));
    _btn->setGeometry(84, 386, INNER, BTN_H);
    _btn->setAttribute(Qt::WA_Hover);
    _btn->installEventFilter(this);

    _error = new QLabel(_win);
    _error->setTextFormat(Qt::PlainText);  // the service's own words are never markup
    _error->setWordWrap(true);
    _error->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _error->setFont(widget_font(10));
    _error->setStyleSheet(QStringLiteral("color: %1; background: %2;").arg(ERROR_COLOR, bg));
    _error->setFixedWidth(INNER);
    _error->hide();

    auto* foot = new QFrame(_win);
    foot->setStyleSheet(QStringLiteral("background: %1;").arg(bg));
    foot->setFixedWidth(INNER);
    auto* rows = new QVBoxLayout(foot);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    const QFont foot_font = widget_font(8);
    auto text_label = [&](const QString& text, const char* color) {
        auto* l = new QLabel(text, foot);
        l->setFont(foot_font);
        l->setStyleSheet(QStringLiteral("color: %1; background: %2;").arg(color, bg));
        return l;
    };
    auto* row1 = new QHBoxLayout();
    row1->setSpacing(0);
    row1->addStretch();
    row1->addWidget(text_label(QStringLiteral("Supporto: "), MUTED_HEX));
    row1->addWidget(text_label(qs(_footer.support_email), MUTED_HEX));
    row1->addStretch();
    auto* row2 = new QHBoxLayout();
    row2->addStretch();
    _site = text_label(qs(_footer.site_text), ACCENT_HEX);
    _site->setCursor(Qt::PointingHandCursor);
    _site->installEventFilter(this);
    row2->addWidget(_site);
    row2->addStretch();
    rows->addLayout(row1);
    rows->addLayout(row2);
    foot->adjustSize();
    foot->move(84, 448);
}

void LoginWindow::_center() {
    _win->ensurePolished();
    QScreen* screen = _win->screen() ? _win->screen() : QGuiApplication::primaryScreen();
    const QRect s = screen ? screen->geometry() : QRect(0, 0, W, H);
    _win->resize(W, H);
    _win->move(floor_div(s.width() - W, 2), floor_div(s.height() - H, 2));
}

bool LoginWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _win) {
        if (event->type() == QEvent::Close) {
            event->ignore();
            _win->hide();
            return true;
        }
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                _submit();
                return true;
            }
        }
    } else if (watched == _btn) {
        if (event->type() == QEvent::MouseButtonPress &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            _submit();
            return true;
        }
        // Hover recolours only the resting "Accedi"; other texts stay as set while they show.
        const bool at_rest = _btn_text == ACCEDI;
        if (event->type() == QEvent::Enter && at_rest) _btn->setPixmap(_btn_hover);
        if (event->type() == QEvent::Leave && at_rest) _btn->setPixmap(_btn_normal);
    } else if (watched == _site) {
        if (event->type() == QEvent::MouseButtonPress &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            _open_url(_footer.site_url);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void LoginWindow::_set_button(const QString& text) {
    if (text == ACCEDI) {
        _btn->setPixmap(_btn_normal);
    } else {
        _btn->setPixmap(_photo(_btn_img_text(ACCENT, text)));  // made anew for each change
    }
    _btn_text = text;
}

template <class Call>
void LoginWindow::_start_worker(Call call, bool may_ask_code) {
    QPointer<LoginWindow> self(this);
    auto auth = _auth;
    auto body = [self, auth, call = std::move(call), may_ask_code]() mutable {
        std::function<void(LoginWindow&)> next;
        try {
            call(*auth);
            next = [](LoginWindow& w) { w._done(); };
        } catch (const session::MfaRequired& e) {
            if (may_ask_code) {
                next = [token = e.mfa_token](LoginWindow& w) { w._enter_mfa_step(token); };
            } else {
                next = [msg = std::string(e.what())](LoginWindow& w) { w._on_error(msg); };
            }
        } catch (const session::AuthError& e) {
            // The reason only: never what was typed.
            logging::connect().warning("Accesso rifiutato: %s", std::string(e.what()));
            next = [msg = std::string(e.what())](LoginWindow& w) { w._on_error(msg); };
        } catch (const std::exception& e) {
            logging::connect().warning("Accesso non riuscito: %s", std::string(e.what()));
            // Anything else must still bring the form back to rest with a message.
            next = [msg = std::string("Accesso non riuscito per un errore imprevisto: ") +
                          e.what()](LoginWindow& w) { w._on_error(msg); };
        } catch (...) {
            next = [](LoginWindow& w) {
                w._on_error("Accesso non riuscito per un errore imprevisto");
            };
        }
        post_to_ui([self = std::move(self), next = std::move(next)] {
            if (self) next(*self);
        });
    };
    try {
        if (!net::BlockingPool::shared().post(std::move(body)))
            _on_error("Impossibile avviare l'accesso: arresto in corso");
    } catch (const std::exception& e) {
        _on_error(std::string("Impossibile avviare l'accesso: ") + e.what());
    }
}

void LoginWindow::_submit() {
    if (_pending_mfa) {
        _submit_mfa();
        return;
    }
    const std::string email = trimmed(_email->text());
    const std::string password = _password->text().toStdString();
    if (email.empty() || password.empty()) {
        _show_error("Inserisci email e password");
        return;
    }
    _show_error("");
    _set_button(QStringLiteral("Accesso…"));
    _start_worker([email, password](session::AuthState& a) { a.login(email, password); }, true);
}

void LoginWindow::_submit_mfa() {
    const std::string code = trimmed(_code->text());
    if (code.empty()) {
        _show_error("Inserisci il codice di verifica");
        return;
    }
    const std::string token = *_pending_mfa;
    _show_error("");
    _set_button(QStringLiteral("Verifica…"));
    _start_worker([token, code](session::AuthState& a) { a.login_mfa(token, code); }, false);
}

void LoginWindow::_enter_mfa_step(const std::string& mfa_token) {
    _pending_mfa = mfa_token;
    _email->clear();
    _email->hide();
    _password->clear();
    _password->hide();
    _card->setPixmap(_card_mfa);
    _code->clear();
    _code->setGeometry(102, 282, ENTRY_W, ENTRY_H);
    _code->show();
    _code->setFocus();
    _set_button(QStringLiteral("Verifica"));
    _show_error("Inserisci il codice a 6 cifre dell'app (o un codice di recupero)");
}

void LoginWindow::_on_error(const std::string& message) {
    if (_pending_mfa)
        _set_button(QStringLiteral("Verifica"));
    else
        _set_button(ACCEDI);
    _show_error(message);
}

void LoginWindow::_show_error(const std::string& message) {
    // Laid out for its current text each time: below the last field, above the button, which
    // moves down (never under the band) only for a text longer than the room between them.
    constexpr int BUTTON_Y = 386, PREFERRED_Y = 360, GAP = 4;
    if (message.empty()) {
        _error->hide();
        _btn->move(84, BUTTON_Y);
        return;
    }
    _error->setText(qs(message));
    // The height fixed for the previous text is a minimum the label's own measure respects: let
    // it go first, or a band once two lines high never shrinks back.
    _error->setMinimumHeight(0);
    _error->setMaximumHeight(QWIDGETSIZE_MAX);
    const int h = _error->heightForWidth(INNER);
    // The field above: the code's on the code step, else the password's (its pill around the
    // entry).
    const int field_bottom = (_pending_mfa ? 282 : 318) + ENTRY_H + 10;
    int top = PREFERRED_Y;
    if (top + h > BUTTON_Y - GAP) top = std::max(field_bottom + GAP, BUTTON_Y - GAP - h);
    _error->setFixedHeight(h);
    _error->move(84, top);
    _btn->move(84, std::max(BUTTON_Y, top + h + GAP));
    _error->show();
}

void LoginWindow::_reset_form() {
    _pending_mfa.reset();
    _code->clear();
    _code->hide();
    _card->setPixmap(_card_login);
    _password->clear();
    _password->setEchoMode(QLineEdit::Password);
    _password->setGeometry(102, 318, ENTRY_W, ENTRY_H);
    _email->setGeometry(102, 240, ENTRY_W, ENTRY_H);
    _password->show();
    _email->show();
    _set_button(ACCEDI);
    _show_error("");
}

void LoginWindow::_done() {
    dismiss();
    if (_on_success) _on_success();
}

void LoginWindow::show() {
    if (!_pictures) {
        _compose_pictures();
        _hero_label->setPixmap(_photo(_hero));
    }
    _reset_form();
    _win->setWindowState(_win->windowState() & ~Qt::WindowMinimized);
    _win->show();
    _win->raise();
    _win->activateWindow();
    _email->setFocus();
}

void LoginWindow::dismiss() {
    _reset_form();
    _win->hide();
    release_pictures();
}

}  // namespace kc::ui
