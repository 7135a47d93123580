#include "bridge/remote_control.h"

#include "base/logging.h"
#include "bridge/audit.h"
#include "json/wire.h"
#include "net/loop.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace kc::bridge {

namespace asio = boost::asio;
namespace bj = boost::json;

std::string_view mode_name(RemoteMode m) {
    switch (m) {
        case RemoteMode::Allow:
            return "allow";
        case RemoteMode::Ask:
            return "ask";
        case RemoteMode::Deny:
            return "deny";
    }
    return "deny";
}

std::optional<RemoteMode> parse_mode(std::string_view text) {
    if (text == "allow") return RemoteMode::Allow;
    if (text == "ask") return RemoteMode::Ask;
    if (text == "deny") return RemoteMode::Deny;
    return std::nullopt;
}

std::string_view source_name(ModeSource s) {
    switch (s) {
        case ModeSource::Default:
            return "default";
        case ModeSource::Setting:
            return "setting";
        case ModeSource::Policy:
            return "policy";
    }
    return "default";
}

std::string_view kind_name(Question::Kind k) {
    switch (k) {
        case Question::Kind::Control:
            return "control";
        case Question::Kind::Deploy:
            return "deployProject";
        case Question::Kind::Scan:
            return "scanNetwork";
    }
    return "control";
}

std::string_view answer_name(AnswerKind a) {
    switch (a) {
        case AnswerKind::Allowed:
            return "allowed";
        case AnswerKind::Refused:
            return "refused";
        case AnswerKind::Closed:
            return "closed";
        case AnswerKind::Unanswered:
            return "unanswered";
    }
    return "unanswered";
}

namespace {

// A member shown to the person: a text as it is, anything else as JSON; empty when empty.
std::string shown(const bj::value* v) {
    if (kc::json::is_empty(v)) return {};
    return v->is_string() ? std::string(v->get_string()) : kc::json::write(*v);
}

Question asked_by(Question::Kind kind, const bj::object& msg, const bj::value* actor) {
    Question q;
    q.kind = kind;
    const bj::value* vid = msg.if_contains("_vid");
    if (!kc::json::is_empty(vid)) q.viewer = *vid;
    q.who = shown(actor);
    if (q.who.empty() && !q.viewer.is_null()) q.who = "visualizzatore " + shown(vid);
    if (q.who.empty()) q.who = "un visualizzatore remoto";
    return q;
}

}  // namespace

Question control_question(const bj::object& msg) {
    Question q = asked_by(Question::Kind::Control, msg, nullptr);
    q.what = "il controllo dell'impianto (scrivere valori, riconoscere allarmi, simulazione)";
    if (const auto type = shown(msg.if_contains("type")); !type.empty())
        q.what += ", a partire dal comando \"" + type + "\"";
    return q;
}

Question deploy_question(const bj::object& msg) {
    Question q = asked_by(Question::Kind::Deploy, msg, msg.if_contains("actor"));
    const bj::value* project = msg.if_contains("project");
    std::string name, id;
    if (project && project->is_object()) {
        name = shown(project->get_object().if_contains("name"));
        id = shown(project->get_object().if_contains("id"));
    }
    q.what = "l'installazione del progetto";
    if (!name.empty()) q.what += " \"" + name + "\"";
    if (!id.empty()) q.what += name.empty() ? " " + id : " (" + id + ")";
    q.what += " nel runtime di questo PC";
    return q;
}

Question scan_question(const bj::object& msg) {
    Question q = asked_by(Question::Kind::Scan, msg, nullptr);
    const std::string subnet = shown(msg.if_contains("subnet"));
    q.what = subnet.empty() ? "la scansione della sottorete di questo PC"
                            : "la scansione della sottorete " + subnet;
    return q;
}

bool is_plant_command(std::string_view type) {
    static constexpr std::array<std::string_view, 4> plant = {"write", "ack", "ackAll", "simulate"};
    for (auto p : plant)
        if (type == p) return true;
    return false;
}

ModeChoice choose_mode(const policy::Value& policy, const bj::value* setting) {
    ModeChoice c;
    if (policy.present) {
        c.source = ModeSource::Policy;
        const auto m = policy.text ? parse_mode(*policy.text) : std::nullopt;
        if (m) {
            c.mode = *m;
        } else {
            c.mode = RemoteMode::Deny;
            c.problem = !policy.problem.empty()
                            ? policy.problem
                            : "valore del criterio \"" + *policy.text + "\" non valido";
        }
        return c;
    }
    if (setting == nullptr || setting->is_null()) return c;
    c.source = ModeSource::Setting;
    const auto m = setting->is_string() ? parse_mode(setting->get_string()) : std::nullopt;
    if (m) {
        c.mode = *m;
    } else {
        c.mode = RemoteMode::Deny;
        c.problem = "\"remote_commands\" in config.json non è \"allow\", \"ask\" o \"deny\"";
    }
    return c;
}

namespace {

const logging::Logger& log() { return logging::bridge(); }

}  // namespace

RemoteControl::RemoteControl(Options o, const bj::value* setting)
    : _o(std::move(o)), _setting(setting ? *setting : bj::value(nullptr)) {
    refresh_policy();
}

void RemoteControl::_journal(std::string line) {
    if (_o.journal) _o.journal->append(std::move(line));
}

void RemoteControl::_note_headless_locked() {
    if (_choice.mode != RemoteMode::Ask || _asker || _said_headless) return;
    _said_headless = true;
    log().warning(
        "Comandi remoti su richiesta, ma nessuno schermo per chiedere: "
        "trattati come solo monitoraggio");
}

RemoteMode RemoteControl::_in_force_locked() const {
    if (_choice.mode == RemoteMode::Ask && !_asker) return RemoteMode::Deny;
    return _choice.mode;
}

bool RemoteControl::_grant_running_locked(std::string* ended_line) {
    if (!_grant_until) return false;
    if (_o.now() < *_grant_until) return true;
    // Ended on time: journalled at its end, whenever it is first seen to be over.
    const auto end = std::min(_o.wall_now(), _grant_until_wall.value_or(_o.wall_now()));
    _grant_until.reset();
    _grant_until_wall.reset();
    log().info("Controllo remoto consentito: tempo scaduto");
    if (ended_line) *ended_line = audit_grant_end("expired", _o.user, end);
    return false;
}

void RemoteControl::_apply_choice_locked(ModeChoice c, std::string& lines) {
    const RemoteMode before = _in_force_locked();
    const bool changed = c.mode != _choice.mode || c.source != _choice.source;
    if (!c.problem.empty() && c.problem != _reported_problem)
        log().warning("Comandi remoti: %s: solo monitoraggio", c.problem);
    _reported_problem = c.problem;
    _choice = std::move(c);
    const RemoteMode after = _in_force_locked();
    if (after != RemoteMode::Ask && _grant_until) {
        // A grant belongs to "ask": any other mode ends it.
        _grant_until.reset();
        _grant_until_wall.reset();
        lines += audit_grant_end("mode", _o.user, _o.wall_now()) + "\n";
    }
    if (changed || before != after) {
        log().info("Comandi remoti: %s (%s)", std::string(mode_name(_choice.mode)),
                   std::string(source_name(_choice.source)));
        lines += audit_mode(_choice.mode, _choice.source, _choice.problem, _o.user, _o.wall_now()) +
                 "\n";
    }
}

namespace {

// Journals each line of `lines` (they were built under the lock).
void journal_lines(const std::shared_ptr<logging::Journal>& j, const std::string& lines) {
    if (!j) return;
    std::size_t start = 0;
    while (start < lines.size()) {
        const auto end = lines.find('\n', start);
        j->append(lines.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

}  // namespace

bool RemoteControl::refresh_policy() {
    const policy::Value p = _o.policy ? _o.policy() : policy::Value{};
    std::string lines;
    bool changed = false;
    {
        std::lock_guard l(_mu);
        ModeChoice c = choose_mode(p, &_setting);
        const RemoteMode before = _in_force_locked();
        const bool first = !_choice_made;
        _choice_made = true;
        if (first || c.mode != _choice.mode || c.source != _choice.source ||
            c.problem != _choice.problem) {
            std::string ignored;
            _apply_choice_locked(std::move(c), first ? ignored : lines);
        }
        changed = before != _in_force_locked();
    }
    journal_lines(_o.journal, lines);
    return changed;
}

bool RemoteControl::set_setting(RemoteMode m) {
    std::string lines;
    {
        std::lock_guard l(_mu);
        if (_choice.source == ModeSource::Policy) return false;
        _setting = mode_name(m);
        ModeChoice c;
        c.mode = m;
        c.source = ModeSource::Setting;
        _apply_choice_locked(std::move(c), lines);
    }
    journal_lines(_o.journal, lines);
    return true;
}

void RemoteControl::set_asker(Asker a) {
    std::lock_guard l(_mu);
    _asker = std::move(a);
}

ControlState RemoteControl::state() {
    std::string ended;
    ControlState s;
    {
        std::lock_guard l(_mu);
        s.mode = _choice.mode;
        s.in_force = _in_force_locked();
        s.source = _choice.source;
        s.problem = _choice.problem;
        if (_grant_running_locked(&ended)) {
            s.grant_left = std::chrono::ceil<std::chrono::seconds>(*_grant_until - _o.now());
            s.grant_until = _grant_until_wall;
        }
        _note_headless_locked();
    }
    s.asking = _asking_shown.load();
    if (!ended.empty()) _journal(std::move(ended));
    return s;
}

void RemoteControl::end_grant() {
    std::string line;
    {
        std::lock_guard l(_mu);
        if (!_grant_running_locked(&line)) {
            // Already over: only its expiry, if that was just seen, is journalled.
        } else {
            _grant_until.reset();
            _grant_until_wall.reset();
            line = audit_grant_end("ended", _o.user, _o.wall_now());
            log().info("Controllo remoto terminato dal PC (%s)", _o.user);
        }
    }
    if (!line.empty()) _journal(std::move(line));
}

bool RemoteControl::admit_command(bool& ask) {
    ask = false;
    std::string ended;
    bool admitted = false;
    {
        std::lock_guard l(_mu);
        _note_headless_locked();
        const RemoteMode m = _in_force_locked();
        if (m == RemoteMode::Allow) {
            admitted = true;
        } else if (m == RemoteMode::Ask) {
            if (_grant_running_locked(&ended)) {
                admitted = true;
            } else if (!_asking && !_control_pending &&
                       !(_control_quiet_until && Clock::now() < *_control_quiet_until)) {
                // Dropped all the same: a write carried out a minute late is worse than none.
                _control_pending = true;
                ask = true;
            }
        }
    }
    if (!ended.empty()) _journal(std::move(ended));
    return admitted;
}

asio::awaitable<void> RemoteControl::ask_for_control(Question q) {
    auto self = shared_from_this();
    _control_pending = false;
    if (_asking) co_return;
    const AnswerKind a = co_await _question(std::move(q), Clock::now() + _o.question_timeout);
    if (a != AnswerKind::Allowed) _control_quiet_until = Clock::now() + _o.control_reask_after;
}

asio::awaitable<bool> RemoteControl::permit(Question q) {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + _o.question_timeout;
    for (;;) {
        std::string ended;
        RemoteMode m;
        bool grant = false;
        {
            std::lock_guard l(_mu);
            _note_headless_locked();
            m = _in_force_locked();
            if (m == RemoteMode::Ask) grant = _grant_running_locked(&ended);
        }
        if (!ended.empty()) _journal(std::move(ended));
        if (m == RemoteMode::Allow || grant) co_return true;
        if (m == RemoteMode::Deny) co_return false;
        if (!_asking) break;
        // Behind the question on screen, within this request's own time.
        if (_waiters.size() >= MAX_WAITING_REQUESTS || Clock::now() >= deadline) {
            _journal(audit_answer(q, AnswerKind::Unanswered, _o.user, _o.wall_now()));
            co_return false;
        }
        asio::steady_timer wait(ex);
        wait.expires_at(deadline);
        _waiters.insert(&wait);
        boost::system::error_code ec;
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        _waiters.erase(&wait);
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return false;  // the node stops
    }
    if (Clock::now() >= deadline) {
        // Its time went by behind another question: nothing left to ask with.
        _journal(audit_answer(q, AnswerKind::Unanswered, _o.user, _o.wall_now()));
        co_return false;
    }
    const AnswerKind a = co_await _question(std::move(q), deadline);
    if (a != AnswerKind::Allowed) co_return false;
    bool still;
    {
        std::lock_guard l(_mu);
        still = _in_force_locked() != RemoteMode::Deny;  // the mode may have changed meanwhile
    }
    co_return still;
}

asio::awaitable<AnswerKind> RemoteControl::_question(Question q, Clock::time_point deadline) {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    struct Pending {
        explicit Pending(asio::any_io_executor e) : timer(e) {}
        asio::steady_timer timer;
        std::optional<AnswerKind> answer;
    };
    auto pending = std::make_shared<Pending>(ex);
    pending->timer.expires_at(deadline);
    Asker asker;
    {
        std::lock_guard l(_mu);
        asker = _asker;
    }
    _asking = true;
    _asking_shown = true;
    _journal(audit_question(q, _o.wall_now()));
    log().info("Richiesta remota (%s) da %s: in attesa di risposta sul PC",
               std::string(kind_name(q.kind)), q.who);
    std::function<void()> dismiss;
    if (asker) {
        // The answer may be kept by a window (or a task queued for it) after the question, even
        // after the loop is gone: it never owns the question's timer, only reaches it while
        // the question waits.
        // The gate is taken now, on the loop: an answer after the loop is gone posts nothing.
        AnswerFn answer = [weak = std::weak_ptr<Pending>(pending), ex,
                           gate = net::detail::PostGate::of(ex)](AnswerKind a) {
            gate->post(ex, [weak, a] {
                const auto p = weak.lock();
                if (!p || p->answer) return;
                p->answer = a;
                p->timer.cancel();
            });
        };
        try {
            dismiss = asker(q, std::move(answer));
        } catch (const std::exception& e) {
            log().warning("Richiesta remota non mostrata: %s", std::string(e.what()));
        }
    }
    // However the wait ends (an answer, the time limit, the node's stop), the question goes
    // away and whatever waited behind it looks again.
    struct Close {
        RemoteControl* self;
        const bool* answered;
        std::function<void()>* dismiss;
        ~Close() {
            self->_asking = false;
            self->_asking_shown = false;
            if (!*answered && *dismiss) {
                try {
                    (*dismiss)();
                } catch (...) {
                }
            }
            for (auto* w : self->_waiters) w->cancel();
        }
    };
    AnswerKind result = AnswerKind::Unanswered;
    bool answered = false;
    {
        Close close{this, &answered, &dismiss};
        boost::system::error_code ec;
        if (!pending->answer)
            co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        answered = pending->answer.has_value();
        result = pending->answer.value_or(AnswerKind::Unanswered);
        pending->answer = result;  // an answer after this is void
    }
    _journal(audit_answer(q, result, _o.user, _o.wall_now()));
    log().info("Richiesta remota (%s): %s", std::string(kind_name(q.kind)),
               std::string(answer_name(result)));
    if (result == AnswerKind::Allowed) {
        std::string line;
        {
            std::lock_guard l(_mu);
            if (_in_force_locked() == RemoteMode::Ask) {
                _grant_until = _o.now() + _o.grant_length;
                _grant_until_wall =
                    _o.wall_now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        _o.grant_length);
                line = audit_grant_start(*_grant_until_wall, _o.user, _o.wall_now());
            }
        }
        if (!line.empty()) {
            log().info(
                "Controllo remoto consentito per %d min (%s)",
                static_cast<int>(
                    std::chrono::duration_cast<std::chrono::minutes>(_o.grant_length).count()),
                _o.user);
            _journal(std::move(line));
        }
    }
    co_return result;
}

}  // namespace kc::bridge
