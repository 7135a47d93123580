// What the site lets remote viewers do to the plant: plant-changing commands, deploys and LAN
// scans pass, wait for the person at the PC, or are refused, as the mode in force says. The mode
// comes from a machine policy, else from config.json (the tray writes it there), else "allow".
// In "ask" mode an answer "allow for 1 hour" starts a grant during which everything passes.
//
// The mode, the grant and the choice are read and changed from any thread (the tray, the status
// file); the questions themselves run on the bridge loop, one at a time.
#pragma once

#include "base/journal.h"
#include "base/policy.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kc::bridge {

using namespace std::chrono_literals;

enum class RemoteMode { Allow, Ask, Deny };
enum class ModeSource { Default, Setting, Policy };

// "allow", "ask", "deny" (config.json, the policy, status.json).
std::string_view mode_name(RemoteMode m);
std::optional<RemoteMode> parse_mode(std::string_view text);
// "default", "setting", "policy".
std::string_view source_name(ModeSource s);

// The member of config.json and of policy.json, and the Windows policy value.
inline constexpr std::string_view REMOTE_COMMANDS_KEY = "remote_commands";
inline constexpr std::wstring_view REMOTE_COMMANDS_POLICY = L"RemoteCommands";
// What a refused deploy or scan answers.
inline constexpr std::string_view REFUSED_TEXT = "Comandi remoti non consentiti su questo PC";

inline constexpr std::chrono::seconds GRANT_LENGTH = 1h;
inline constexpr std::chrono::seconds QUESTION_TIMEOUT = 60s;
// After the person refused control of the plant, a viewer's further writes raise no new
// question for this long: a viewer that keeps writing must not keep a window in front.
inline constexpr std::chrono::seconds CONTROL_REASK_AFTER = 30s;
// Deploys and scans that may wait behind an open question; more are refused at once.
inline constexpr std::size_t MAX_WAITING_REQUESTS = 8;

// The commands of the forward set that change the plant.
bool is_plant_command(std::string_view type);

// The mode in force, where it comes from, and what was wrong with a value that was not usable
// (empty when nothing was). A policy value beats the setting; a value that is not one of the
// three is "deny", never more than asked for.
struct ModeChoice {
    RemoteMode mode = RemoteMode::Allow;
    ModeSource source = ModeSource::Default;
    std::string problem;
};
ModeChoice choose_mode(const policy::Value& policy, const boost::json::value* setting);

// One question for the person at the PC.
struct Question {
    enum class Kind { Control, Deploy, Scan };
    Kind kind = Kind::Control;
    std::string who;            // the deploy's actor, else the viewer id
    std::string what;           // what is asked, in words
    boost::json::value viewer;  // the viewer id as the relay gave it (null when none)
};
// "control", "deployProject", "scanNetwork".
std::string_view kind_name(Question::Kind k);
// The question a relay message raises: a plant-changing command, a deployProject, a scanNetwork.
Question control_question(const boost::json::object& msg);
Question deploy_question(const boost::json::object& msg);
Question scan_question(const boost::json::object& msg);

// How a question ended.
enum class AnswerKind { Allowed, Refused, Closed, Unanswered };
std::string_view answer_name(AnswerKind a);

// Hands a question to the person: shows it, and calls the answer function (from any thread, at
// most once) when they answer. Returns what takes the question away unanswered (a time-out, a
// stop). Called on the bridge loop.
using AnswerFn = std::function<void(AnswerKind)>;
using Asker = std::function<std::function<void()>(const Question&, AnswerFn)>;

// What the tray and the status file show.
struct ControlState {
    RemoteMode mode = RemoteMode::Allow;      // as chosen (policy, setting, default)
    RemoteMode in_force = RemoteMode::Allow;  // "ask" with nobody to ask is "deny"
    ModeSource source = ModeSource::Default;
    std::string problem;
    std::optional<std::chrono::seconds> grant_left;  // while a grant runs
    std::optional<std::chrono::system_clock::time_point> grant_until;
    bool asking = false;  // a question is on screen
};

class RemoteControl : public std::enable_shared_from_this<RemoteControl> {
  public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        policy::Reader policy;  // none: no machine policy
        // The grant's clock (tests move it on); the questions' time limits use real timers.
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        std::function<std::chrono::system_clock::time_point()> wall_now = [] {
            return std::chrono::system_clock::now();
        };
        Clock::duration grant_length = GRANT_LENGTH;
        Clock::duration question_timeout = QUESTION_TIMEOUT;
        Clock::duration control_reask_after = CONTROL_REASK_AFTER;
        std::shared_ptr<logging::Journal> journal;  // none: nothing journalled
        std::string user;  // the local account named with each answer and choice
    };

    // `setting`: config.json's member (absent: null).
    RemoteControl(Options o, const boost::json::value* setting);

    // Reads the policy again; true when the mode in force changed. Any thread.
    bool refresh_policy();
    // The user's own choice (the tray); false, and nothing changed, while a policy fixes the
    // mode. The caller keeps it in config.json. Any thread.
    bool set_setting(RemoteMode m);
    // Who is asked in "ask" mode; none (no display): "ask" counts as "deny". Any thread.
    void set_asker(Asker a);
    // Any thread; a grant past its end is ended (and journalled) here.
    ControlState state();
    // Ends a running grant at once ("Termina controllo remoto"). Any thread.
    void end_grant();

    // On the bridge loop. A plant-changing command: true when it may go to the runtime. When it
    // may not but the person could be asked, `ask` is set: the caller runs `ask_for_control`.
    bool admit_command(bool& ask);
    boost::asio::awaitable<void> ask_for_control(Question q);
    // A deploy or a scan: true when it may be carried out; in "ask" mode waits for the person
    // (at most the question's time limit, also when waiting behind another question).
    boost::asio::awaitable<bool> permit(Question q);

  private:
    void _journal(std::string line);
    // With `_mu` held.
    RemoteMode _in_force_locked() const;
    void _note_headless_locked();  // says once that "ask" cannot ask here
    bool _grant_running_locked(std::string* ended_line);
    void _apply_choice_locked(ModeChoice c, std::string& lines);
    boost::asio::awaitable<AnswerKind> _question(Question q, Clock::time_point deadline);

    Options _o;
    mutable std::mutex _mu;
    boost::json::value _setting;  // config.json's member as it stands
    ModeChoice _choice;
    bool _choice_made = false;
    std::string _reported_problem;  // logged once per problem
    Asker _asker;
    bool _said_headless = false;
    std::optional<Clock::time_point> _grant_until;
    std::optional<std::chrono::system_clock::time_point> _grant_until_wall;
    // Loop only.
    bool _asking = false;
    bool _control_pending = false;
    std::optional<Clock::time_point> _control_quiet_until;
    std::set<boost::asio::steady_timer*> _waiters;
    std::atomic<bool> _asking_shown{false};
};

}  // namespace kc::bridge
