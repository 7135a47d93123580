#include "ui/question_window.h"

#include "ui/login_window.h"

#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace kc::ui {

namespace {

constexpr int WINDOW_W = 460;

QString qtext(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Escape and the window's close button end the question as the safe answer, never silently.
class QuestionWindow::Dialog : public QDialog {
  public:
    explicit Dialog(QuestionWindow* owner) : _owner(owner) {}

  protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Escape) {
            _owner->_end(bridge::AnswerKind::Refused);
            return;
        }
        QDialog::keyPressEvent(e);
    }
    void closeEvent(QCloseEvent* e) override {
        if (_owner->open()) _owner->_end(bridge::AnswerKind::Closed);
        e->accept();
    }

  private:
    QuestionWindow* _owner;
};

QuestionWindow::QuestionWindow(std::chrono::milliseconds timeout, Notify notify)
    : _timeout(timeout), _notify(std::move(notify)), _dialog(std::make_unique<Dialog>(this)) {
    QDialog& d = *_dialog;
    d.setWindowTitle(QString::fromUtf8(QUESTION_TITLE));
    d.setObjectName(QStringLiteral("remoteQuestion"));
    d.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    d.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    d.setModal(false);
    d.setFixedWidth(WINDOW_W);
    // The login window's look: white card, dark text, the violet accent for the main answer.
    d.setStyleSheet(
        QStringLiteral("QDialog#remoteQuestion { background: #ffffff; }"
                       "QLabel { color: #0f0a1e; }"
                       "QLabel#title { font-size: 18px; font-weight: bold; }"
                       "QLabel#muted { color: %1; }"
                       "QPushButton { min-height: 36px; padding: 0 18px; border-radius: 10px;"
                       "  font-weight: bold; border: 1px solid #d1d5db; background: #ffffff;"
                       "  color: #0f0a1e; }"
                       "QPushButton:default { background: %2; color: #ffffff; border: none; }"
                       "QPushButton:focus { outline: none; border: 2px solid %2; }")
            .arg(QString::fromLatin1(MUTED_HEX), QString::fromLatin1(ACCENT_HEX)));

    auto* title = new QLabel(QStringLiteral("Un utente remoto chiede l'accesso"), &d);
    title->setObjectName(QStringLiteral("title"));
    _who = new QLabel(&d);
    _who->setWordWrap(true);
    _who->setTextFormat(Qt::PlainText);
    _what = new QLabel(&d);
    _what->setWordWrap(true);
    _what->setTextFormat(Qt::PlainText);
    auto* hint = new QLabel(
        QStringLiteral("Se consenti, per un'ora ogni comando remoto passerà come richiesto. "
                       "Puoi terminare prima dal menu dell'icona: «Termina controllo remoto»."),
        &d);
    hint->setObjectName(QStringLiteral("muted"));
    hint->setWordWrap(true);
    _countdown = new QLabel(&d);
    _countdown->setObjectName(QStringLiteral("muted"));

    _allow = new QPushButton(QStringLiteral("&Consenti per 1 ora"), &d);
    _refuse = new QPushButton(QStringLiteral("&Rifiuta"), &d);
    // The safe choice answers Enter and holds the focus.
    _allow->setAutoDefault(false);
    _refuse->setAutoDefault(true);
    _refuse->setDefault(true);
    QObject::connect(_allow, &QPushButton::clicked, this,
                     [this] { _end(bridge::AnswerKind::Allowed); });
    QObject::connect(_refuse, &QPushButton::clicked, this,
                     [this] { _end(bridge::AnswerKind::Refused); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(_allow);
    buttons->addWidget(_refuse);
    auto* layout = new QVBoxLayout(&d);
    layout->setContentsMargins(28, 24, 28, 22);
    layout->setSpacing(12);
    layout->addWidget(title);
    layout->addWidget(_who);
    layout->addWidget(_what);
    layout->addWidget(hint);
    layout->addWidget(_countdown);
    layout->addLayout(buttons);

    _clock.setInterval(1000);
    QObject::connect(&_clock, &QTimer::timeout, this, [this] { _tick(); });
}

QuestionWindow::~QuestionWindow() {
    _clock.stop();
    _answer = nullptr;  // nothing is answered by a window going away at quit
}

QDialog* QuestionWindow::dialog() const { return _dialog.get(); }

QString QuestionWindow::text() const {
    return _who->text() + QLatin1Char('\n') + _what->text() + QLatin1Char('\n') +
           _countdown->text();
}

std::uint64_t QuestionWindow::ask(const bridge::Question& q, bridge::AnswerFn answer) {
    if (open()) _end(bridge::AnswerKind::Unanswered);
    _answer = std::move(answer);
    ++_id;
    _who->setText(QStringLiteral("Chi chiede: ") + qtext(q.who));
    _what->setText(QStringLiteral("Che cosa: ") + qtext(q.what));
    _deadline = std::chrono::steady_clock::now() + _timeout;
    _tick();
    _clock.start();
    _refuse->setFocus();
    _dialog->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        _dialog->move(area.center() - QPoint(_dialog->width() / 2, _dialog->height() / 2));
    }
    _dialog->show();
    _dialog->raise();
    _dialog->activateWindow();
    if (_notify)
        _notify(QString::fromUtf8(QUESTION_TITLE),
                qtext(q.who) + QStringLiteral(" chiede ") + qtext(q.what));
    return _id;
}

void QuestionWindow::dismiss(std::uint64_t id) {
    if (id != _id || !open()) return;
    _answer = nullptr;
    _clock.stop();
    _dialog->hide();
}

void QuestionWindow::_tick() {
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        _end(bridge::AnswerKind::Unanswered);
        return;
    }
    _countdown->setText(QStringLiteral("Senza risposta, la richiesta è rifiutata tra %1 s")
                            .arg(static_cast<long long>(left.count())));
}

void QuestionWindow::_end(bridge::AnswerKind a) {
    _clock.stop();
    auto answer = std::move(_answer);
    _answer = nullptr;
    _dialog->hide();
    if (answer) answer(a);
}

}  // namespace kc::ui
