// The site-control question on a real X server (Xvfb), answered with the keyboard as a person
// would: Alt+C allows, Escape and Enter (the default button) refuse, and no answer refuses at
// the time limit. The window is captured to build/screenshots/question-xvfb.png.
#include "ui/question_window.h"

#include "support/process.h"
#include "support/qt_app.h"
#include "support/test_paths.h"

#include <QDialog>
#include <QGuiApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using namespace std::chrono_literals;
using kc::bridge::AnswerKind;

namespace {

void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    const auto out = kc::test::run_capture(std::move(args), {}, 20s);
    ASSERT_TRUE(out.status && WEXITSTATUS(*out.status) == 0) << out.text;
}

kc::bridge::Question deploy() {
    kc::bridge::Question q;
    q.kind = kc::bridge::Question::Kind::Deploy;
    q.who = "mario.rossi@impianto.it";
    q.what = "l'installazione del progetto \"Linea 7\" (p-7) nel runtime di questo PC";
    return q;
}

struct Asked {
    std::optional<AnswerKind> answer;
    int calls = 0;
};

// Shows the question, waits until the X server has it and the keyboard goes to it.
void show(kc::ui::QuestionWindow& w, Asked& got) {
    w.ask(deploy(), [&got](AnswerKind a) {
        got.answer = a;
        ++got.calls;
    });
    ASSERT_TRUE(kc::test::pump_until([&] { return w.dialog()->isVisible(); }));
    kc::test::pump_for(300ms);
    xdotool({"windowfocus", "--sync", std::to_string(w.dialog()->winId())});
    kc::test::pump_for(200ms);
}

}  // namespace

TEST(QuestionWindowOnX, AnsweredWithTheKeyboardOrNotAtAll) {
    kc::test::qt_app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
    int notified = 0;
    kc::ui::QuestionWindow w(60s, [&](const QString& title, const QString&) {
        EXPECT_EQ(title, QString::fromUtf8("Kestrune Connect — Richiesta remota"));
        ++notified;
    });
    EXPECT_EQ(w.dialog()->windowTitle(), QString::fromUtf8(kc::ui::QUESTION_TITLE));
    // The safe answer is the default button.
    EXPECT_TRUE(w.refuse_button()->isDefault());
    EXPECT_FALSE(w.allow_button()->isDefault());

    {
        Asked got;
        show(w, got);
        // What the person sees: who, what, and the time left.
        EXPECT_TRUE(w.text().contains("mario.rossi@impianto.it"));
        EXPECT_TRUE(w.text().contains("\"Linea 7\" (p-7)"));
        EXPECT_TRUE(w.text().contains(" s"));
        QScreen* screen = QGuiApplication::primaryScreen();
        const QImage shot = screen->grabWindow(0).toImage();
        std::filesystem::create_directories(KC_SCREENSHOT_DIR);
        const QRect frame = w.dialog()->frameGeometry();
        ASSERT_TRUE(shot.copy(frame).save(QString(KC_SCREENSHOT_DIR) + "/question-xvfb.png"));
        xdotool({"key", "alt+c"});
        ASSERT_TRUE(kc::test::pump_until([&] { return got.answer.has_value(); }, 5s));
        EXPECT_EQ(*got.answer, AnswerKind::Allowed);
        EXPECT_FALSE(w.dialog()->isVisible());
    }
    struct Key {
        const char* key;
        AnswerKind expected;
    };
    for (const Key k : {Key{"Escape", AnswerKind::Refused}, Key{"Return", AnswerKind::Refused}}) {
        SCOPED_TRACE(k.key);
        Asked got;
        show(w, got);
        xdotool({"key", k.key});
        ASSERT_TRUE(kc::test::pump_until([&] { return got.answer.has_value(); }, 5s));
        EXPECT_EQ(*got.answer, k.expected);
        kc::test::pump_for(200ms);
        EXPECT_EQ(got.calls, 1);  // one answer, never a second
    }
    EXPECT_EQ(notified, 3);

    // Left alone: refused at the time limit, and the window goes away.
    kc::ui::QuestionWindow quick(1500ms);
    Asked got;
    const auto start = std::chrono::steady_clock::now();
    show(quick, got);
    ASSERT_TRUE(kc::test::pump_until([&] { return got.answer.has_value(); }, 5s));
    EXPECT_EQ(*got.answer, AnswerKind::Unanswered);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
    EXPECT_FALSE(quick.dialog()->isVisible());

    // Taken away by the agent (the request's own limit, a stop): no answer is given.
    Asked dismissed;
    const auto id = quick.ask(deploy(), [&](AnswerKind a) { dismissed.answer = a; });
    quick.dismiss(id);
    kc::test::pump_for(200ms);
    EXPECT_FALSE(dismissed.answer);
    EXPECT_FALSE(quick.dialog()->isVisible());
}
