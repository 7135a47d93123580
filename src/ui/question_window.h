// The question put to the person at the PC when a remote viewer asks for what the site wants to
// approve ("ask" mode): who asks, what for, and two answers. The safe one is the default button;
// Escape, closing the window and no answer within the time limit all refuse.
#pragma once

#include "bridge/remote_control.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class QDialog;
class QLabel;
class QPushButton;

namespace kc::ui {

inline constexpr const char* QUESTION_TITLE = "Kestrune Connect — Richiesta remota";

class QuestionWindow : public QObject {
  public:
    // How a question is announced besides the window (the tray's notification), if at all.
    using Notify = std::function<void(const QString& title, const QString& text)>;

    explicit QuestionWindow(std::chrono::milliseconds timeout = bridge::QUESTION_TIMEOUT,
                            Notify notify = {});
    ~QuestionWindow() override;

    // UI thread. Shows `q` and calls `answer` once when it ends (Allowed, Refused, Closed or
    // Unanswered at the time limit); a question still open is taken away unanswered first.
    // Returns the question's number, for `dismiss`.
    std::uint64_t ask(const bridge::Question& q, bridge::AnswerFn answer);
    // Takes question `id` away without an answer, if it is still the one shown.
    void dismiss(std::uint64_t id);

    // What is on screen, for the tests.
    QDialog* dialog() const;
    QPushButton* allow_button() const { return _allow; }
    QPushButton* refuse_button() const { return _refuse; }
    QString text() const;
    bool open() const { return _answer != nullptr; }

  private:
    class Dialog;
    void _end(bridge::AnswerKind a);
    void _tick();

    std::chrono::milliseconds _timeout;
    Notify _notify;
    std::unique_ptr<Dialog> _dialog;
    QLabel* _who = nullptr;
    QLabel* _what = nullptr;
    QLabel* _countdown = nullptr;
    QPushButton* _allow = nullptr;
    QPushButton* _refuse = nullptr;
    QTimer _clock;  // ticks each second while a question is open
    std::chrono::steady_clock::time_point _deadline;
    bridge::AnswerFn _answer;
    std::uint64_t _id = 0;
};

}  // namespace kc::ui
