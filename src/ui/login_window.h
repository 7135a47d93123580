// The sign-in window: a hero picture with a frosted card over its left part, the e-mail and
// password step, and the second-factor code step. Everything static on the card is painted
// once into two prepared images; the live widgets are the entries, the button, the error
// line and the footer. Every message shows in the error line, never in a message box.
#pragma once

#include "session/auth_client.h"

#include <QFont>
#include <QImage>
#include <QObject>
#include <QPixmap>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QFrame;
class QLabel;
class QLineEdit;
class QWidget;

namespace kc::ui {

inline constexpr QRgb TEXT = qRgb(15, 10, 30);
inline constexpr QRgb MUTED = qRgb(107, 114, 128);
inline constexpr const char* MUTED_HEX = "#6b7280";
inline constexpr QRgb ACCENT = qRgb(124, 58, 237);
inline constexpr const char* ACCENT_HEX = "#7c3aed";
inline constexpr QRgb ACCENT_HOVER = qRgb(109, 40, 217);
inline constexpr const char* ERROR_COLOR = "#dc2626";
inline constexpr QRgb WHITE = qRgb(255, 255, 255);

inline constexpr int W = 780, H = 520;
inline constexpr int CARD_X = 44, CARD_Y = 44;
inline constexpr int CARD_W = 384, CARD_H = 432;
inline constexpr int RADIUS = 28;
inline constexpr int PAD = 40;
inline constexpr int INNER = CARD_W - 2 * PAD;
inline constexpr int FIELD_H = 42;
inline constexpr int BTN_H = 48;
inline constexpr int Y_LOGO = 34;
inline constexpr int Y_TITLE = 86;
inline constexpr int Y_SUB = 128;
inline constexpr int Y_EMAIL_LBL = 166;
inline constexpr int Y_EMAIL = 186;
inline constexpr int Y_PWD_LBL = 244;
inline constexpr int Y_PWD = 264;
inline constexpr int Y_ERROR = 316;
inline constexpr int Y_BTN = 342;
inline constexpr int Y_FOOT = 404;
inline constexpr int Y_CODE_LBL = 208;
inline constexpr int Y_CODE = 228;
inline constexpr const char* MAC_FONT_DIR = "/System/Library/Fonts/Supplemental/";

// A font for text drawn into images, `size` in pixels. Tries Segoe UI, then Arial; without
// either, the system's default sans-serif at the same size and style.
QFont _font(int size, bool bold = false, bool italic = false);
// Where text drawn at `anchor` (left end of the ascender line) inks: left, top, right, bottom
// relative to the anchor.
QRectF _text_box(const QFont& font, const QString& text);
// Draws `text` with its anchor at (x, y).
void _draw_text(QImage& img, QPointF anchor, const QString& text, const QFont& font, QRgb color);

QImage _cover(const QImage& img, QSize size);
QImage _rounded_mask(QSize size, int radius);
QImage _pill(QSize size, QRgb fill, std::optional<QRgb> border = std::nullopt);
QImage _btn_img_text(QRgb color, const QString& text);
inline QImage _btn_img(QRgb color) { return _btn_img_text(color, QStringLiteral("Accedi")); }

struct LoginAssets {
    std::filesystem::path hero;  // auth-hero.png
    std::filesystem::path logo;  // logo.png
    std::filesystem::path icon;  // Logo_Kestrune.ico
};

// Footer texts; deployment settings with the build's values by default.
struct FooterSettings {
    std::string support_email;
    std::string site_text;
    std::string site_url;
};
FooterSettings default_footer();

class LoginWindow : public QObject {
  public:
    using OpenUrl = std::function<void(const std::string&)>;

    LoginWindow(QWidget* root, std::shared_ptr<session::AuthState> auth,
                std::function<void()> on_success, LoginAssets assets,
                FooterSettings footer = default_footer(), OpenUrl open_url = {});
    ~LoginWindow() override;

    // Starts from the sign-in step, shows and raises the window, focus on the e-mail entry.
    void show();
    // Hides the window after a sign-in made elsewhere (a resumed session), and lets its
    // pictures go.
    void dismiss();
    // Lets the pictures go while the window is hidden (several MiB for a window that a signed-in
    // agent may never show again); the next show() composes them anew.
    void release_pictures();
    bool has_pictures() const { return _pictures; }

    // For the tests: what the window holds.
    QWidget* window() const { return _win; }
    QLineEdit* email_entry() const { return _email; }
    QLineEdit* password_entry() const { return _password; }
    QLineEdit* code_entry() const { return _code; }
    QLabel* button() const { return _btn; }
    QLabel* error_line() const { return _error; }
    QLabel* card() const { return _card; }
    QLabel* site_link() const { return _site; }
    const std::optional<std::string>& pending_mfa() const { return _pending_mfa; }
    const std::string& card_rgb() const { return _card_rgb; }
    QString button_text() const { return _btn_text; }
    const QImage& card_login_image() const { return _card_login_img; }
    const QImage& card_mfa_image() const { return _card_mfa_img; }
    const QImage& hero() const { return _hero; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QImage _compose_card(const std::string& mode);
    QImage _card_over_hero(const std::string& mode);
    static QPixmap _photo(const QImage& img);
    QLineEdit* _entry(QWidget* parent, int x, int y, bool masked);
    void _center();
    void _build();
    void _compose_pictures();

    void _submit();
    void _submit_mfa();
    void _enter_mfa_step(const std::string& mfa_token);
    void _on_error(const std::string& message);
    void _show_error(const std::string& message);
    void _reset_form();
    void _done();
    // "Accedi" is the ready image; any other text is drawn on the accent colour.
    void _set_button(const QString& text);
    template <class Call>
    void _start_worker(Call call, bool may_ask_code);

    std::shared_ptr<session::AuthState> _auth;
    std::function<void()> _on_success;
    std::optional<std::string> _pending_mfa;
    LoginAssets _assets;
    FooterSettings _footer;
    OpenUrl _open_url;
    QWidget* _win = nullptr;
    bool _pictures = false;
    QLabel* _hero_label = nullptr;
    QImage _hero;
    QImage _logo;  // 50x50, or null when the logo cannot be read
    std::string _card_rgb = "#f2f0f8";
    QImage _card_login_img, _card_mfa_img;
    QPixmap _card_login, _card_mfa;
    QLabel* _card = nullptr;
    QLineEdit* _email = nullptr;
    QLineEdit* _password = nullptr;
    QLineEdit* _code = nullptr;
    QPixmap _btn_normal, _btn_hover;
    QLabel* _btn = nullptr;
    QString _btn_text;
    QLabel* _error = nullptr;
    QLabel* _site = nullptr;
};

}  // namespace kc::ui
