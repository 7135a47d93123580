// Site control: which mode is in force (policy, setting, default), grants and their end, and
// what each mode lets through from the stand-in relay to the stand-in runtime and the LAN.
#include "support/node_fixture.h"
#include "support/journal_lines.h"
#include "support/temp_dir.h"

#include "base/journal.h"
#include "base/policy.h"
#include "bridge/audit.h"
#include "bridge/remote_control.h"
#include "json/wire.h"
#include "standins/runtime_standin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using kc::bridge::AnswerKind;
using kc::bridge::ModeSource;
using kc::bridge::RemoteControl;
using kc::bridge::RemoteMode;
using kc::policy::Value;
using kc::standins::Reply;
using kc::standins::RuntimeStandIn;
using kc::test::NodeFixture;
using Clock = std::chrono::steady_clock;
namespace bj = boost::json;

namespace {

Value no_policy() { return {}; }
Value policy_text(std::string t) { return Value{true, std::move(t), {}}; }
Value policy_problem(std::string p) { return Value{true, std::nullopt, std::move(p)}; }

using kc::test::journal_lines;

std::string text_of(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : kc::json::write(v ? *v : nullptr);
}

std::vector<bj::object> lines_of_type(const std::vector<bj::object>& lines, std::string_view type) {
    std::vector<bj::object> out;
    for (const auto& l : lines)
        if (text_of(l, "type") == type) out.push_back(l);
    return out;
}

}  // namespace

// Policy beats the setting, the setting beats the default, and anything that is not one of
// the three values is "deny", with the problem named.
TEST(RemoteMode, ChosenFromPolicyThenSettingThenDefault) {
    const bj::value ask("ask"), deny("deny"), allow("allow"), bad("sometimes"), number(3), null;
    struct Case {
        const char* what;
        Value policy;
        const bj::value* setting;
        RemoteMode mode;
        ModeSource source;
        bool problem;
    };
    const Case cases[] = {
        {"nothing set", no_policy(), nullptr, RemoteMode::Allow, ModeSource::Default, false},
        {"setting null", no_policy(), &null, RemoteMode::Allow, ModeSource::Default, false},
        {"setting ask", no_policy(), &ask, RemoteMode::Ask, ModeSource::Setting, false},
        {"setting deny", no_policy(), &deny, RemoteMode::Deny, ModeSource::Setting, false},
        {"setting invalid", no_policy(), &bad, RemoteMode::Deny, ModeSource::Setting, true},
        {"setting a number", no_policy(), &number, RemoteMode::Deny, ModeSource::Setting, true},
        {"policy beats setting", policy_text("deny"), &allow, RemoteMode::Deny, ModeSource::Policy,
         false},
        {"policy allow beats setting deny", policy_text("allow"), &deny, RemoteMode::Allow,
         ModeSource::Policy, false},
        {"policy invalid", policy_text("Allow"), &allow, RemoteMode::Deny, ModeSource::Policy,
         true},
        {"policy unreadable", policy_problem("criterio non leggibile"), &allow, RemoteMode::Deny,
         ModeSource::Policy, true},
    };
    for (const auto& c : cases) {
        const auto choice = kc::bridge::choose_mode(c.policy, c.setting);
        EXPECT_EQ(choice.mode, c.mode) << c.what;
        EXPECT_EQ(choice.source, c.source) << c.what;
        EXPECT_EQ(!choice.problem.empty(), c.problem) << c.what << ": " << choice.problem;
    }
}

// The Linux policy file: absent, without the member, a text, not a text, not JSON.
TEST(RemoteMode, PolicyFileMember) {
    kc::test::TempDir dir;
    const auto file = dir / "policy.json";
    auto read = [&] { return kc::policy::read_file_member(file, "remote_commands"); };
    EXPECT_FALSE(read().present);
    kc::test::write_file(file, R"({"other": 1})");
    EXPECT_FALSE(read().present);
    kc::test::write_file(file, R"({"remote_commands": "ask"})");
    EXPECT_TRUE(read().present);
    EXPECT_EQ(read().text.value_or(""), "ask");
    kc::test::write_file(file, R"({"remote_commands": ["deny"]})");
    EXPECT_TRUE(read().present);
    EXPECT_FALSE(read().text);
    EXPECT_FALSE(read().problem.empty());
    kc::test::write_file(file, R"({"remote_commands": "deny")");
    EXPECT_TRUE(read().present);
    EXPECT_FALSE(read().problem.empty());
}

namespace {

// A control whose policy, clock and journal the test holds.
struct Control {
    explicit Control(const bj::value* setting = nullptr) {
        RemoteControl::Options o;
        o.policy = [this] {
            std::lock_guard l(mu);
            return policy;
        };
        o.now = [this] { return Clock::time_point() + std::chrono::seconds(seconds.load()); };
        o.journal = journal;
        o.user = "operatore";
        o.question_timeout = 2s;
        control = std::make_shared<RemoteControl>(o, setting);
    }
    void set_policy(Value v) {
        std::lock_guard l(mu);
        policy = std::move(v);
    }
    std::vector<bj::object> lines() { return journal_lines(*journal, file); }

    kc::test::TempDir dir;
    std::filesystem::path file = dir / "audit.log";
    std::shared_ptr<kc::logging::Journal> journal =
        std::make_shared<kc::logging::Journal>(file, 1024 * 1024, 1);
    std::mutex mu;
    Value policy;
    std::atomic<long long> seconds{1000};
    std::shared_ptr<RemoteControl> control;
};

// Answers every question at once with `answer` (never: leaves it open), on a thread of its own
// as a window would.
kc::bridge::Asker answering(std::optional<AnswerKind> answer, std::atomic<int>* asked = nullptr) {
    return [answer, asked](const kc::bridge::Question&, kc::bridge::AnswerFn fn) {
        if (asked) ++*asked;
        if (answer) std::thread([fn, a = *answer] { fn(a); }).detach();
        return std::function<void()>([] {});
    };
}

}  // namespace

// A policy read at a later check takes over from the setting, and the tray's choice is refused
// while it holds; an invalid policy value means deny.
TEST(RemoteMode, PolicyReadAgainBeatsTheTrayChoice) {
    const bj::value allow("allow");
    Control c(&allow);
    EXPECT_EQ(c.control->state().mode, RemoteMode::Allow);
    EXPECT_TRUE(c.control->set_setting(RemoteMode::Ask));
    EXPECT_EQ(c.control->state().source, ModeSource::Setting);
    // Nobody to ask: "ask" is in force as "deny".
    EXPECT_EQ(c.control->state().in_force, RemoteMode::Deny);
    c.control->set_asker(answering(AnswerKind::Refused));
    EXPECT_EQ(c.control->state().in_force, RemoteMode::Ask);

    c.set_policy(policy_text("allow"));
    EXPECT_TRUE(c.control->refresh_policy());
    EXPECT_EQ(c.control->state().mode, RemoteMode::Allow);
    EXPECT_EQ(c.control->state().source, ModeSource::Policy);
    EXPECT_FALSE(c.control->set_setting(RemoteMode::Deny));
    EXPECT_EQ(c.control->state().mode, RemoteMode::Allow);

    c.set_policy(policy_text("everything"));
    c.control->refresh_policy();
    EXPECT_EQ(c.control->state().in_force, RemoteMode::Deny);
    EXPECT_FALSE(c.control->state().problem.empty());

    c.set_policy(no_policy());
    c.control->refresh_policy();
    EXPECT_EQ(c.control->state().mode, RemoteMode::Ask);  // the tray's choice is back
    EXPECT_EQ(c.control->state().source, ModeSource::Setting);

    const auto modes = lines_of_type(c.lines(), "remoteMode");
    ASSERT_EQ(modes.size(), 4u);
    EXPECT_EQ(text_of(modes[0], "mode"), "ask");
    EXPECT_EQ(text_of(modes[0], "source"), "setting");
    EXPECT_EQ(text_of(modes[0], "user"), "operatore");
    EXPECT_EQ(text_of(modes[1], "source"), "policy");
    EXPECT_EQ(text_of(modes[2], "mode"), "deny");
    EXPECT_NE(modes[2].if_contains("problem"), nullptr);
}

namespace {

// Runs `task` on a loop of its own and returns its result.
template <class T>
T on_loop(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    io.run();
    return *out;
}

}  // namespace

// An "allow" answer starts a grant: everything passes until it ends on time (the control's own
// clock) or at once on "Termina controllo remoto"; each step is journalled.
TEST(RemoteGrant, EndsOnTimeAndWhenEnded) {
    const bj::value ask("ask");
    Control c(&ask);
    c.control->set_asker(answering(AnswerKind::Allowed));
    bool ask_needed = false;
    EXPECT_FALSE(c.control->admit_command(ask_needed));
    EXPECT_TRUE(ask_needed);
    kc::bridge::Question q;
    q.who = "mario";
    q.what = "il controllo";
    on_loop([&]() -> boost::asio::awaitable<bool> {
        co_await c.control->ask_for_control(q);
        co_return true;
    }());
    ASSERT_TRUE(c.control->state().grant_left);
    EXPECT_EQ(*c.control->state().grant_left, 3600s);
    EXPECT_TRUE(c.control->admit_command(ask_needed));
    EXPECT_TRUE(on_loop(c.control->permit(q)));  // a deploy in the grant asks nobody

    c.seconds += 3599;
    EXPECT_TRUE(c.control->admit_command(ask_needed));
    EXPECT_EQ(*c.control->state().grant_left, 1s);
    c.seconds += 1;
    EXPECT_FALSE(c.control->admit_command(ask_needed));
    EXPECT_FALSE(c.control->state().grant_left);

    // A second grant, ended from the tray.
    on_loop([&]() -> boost::asio::awaitable<bool> {
        co_await c.control->ask_for_control(q);
        co_return true;
    }());
    ASSERT_TRUE(c.control->state().grant_left);
    c.control->end_grant();
    EXPECT_FALSE(c.control->state().grant_left);
    EXPECT_FALSE(c.control->admit_command(ask_needed));

    const auto lines = c.lines();
    const auto grants = lines_of_type(lines, "remoteGrant");
    ASSERT_EQ(grants.size(), 4u);
    EXPECT_EQ(text_of(grants[0], "event"), "start");
    EXPECT_EQ(text_of(grants[1], "event"), "end");
    EXPECT_EQ(text_of(grants[1], "reason"), "expired");
    EXPECT_EQ(text_of(grants[3], "reason"), "ended");
    EXPECT_EQ(text_of(grants[3], "user"), "operatore");
    const auto answers = lines_of_type(lines, "remoteAnswer");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(text_of(answers[0], "answer"), "allowed");
    EXPECT_EQ(text_of(answers[0], "user"), "operatore");
    EXPECT_EQ(lines_of_type(lines, "remoteQuestion").size(), 2u);
}

// Leaving "ask" ends a running grant: "deny" means deny at once.
TEST(RemoteGrant, EndsWhenTheModeChanges) {
    const bj::value ask("ask");
    Control c(&ask);
    c.control->set_asker(answering(AnswerKind::Allowed));
    kc::bridge::Question q;
    EXPECT_TRUE(on_loop(c.control->permit(q)));
    ASSERT_TRUE(c.control->state().grant_left);
    c.control->set_setting(RemoteMode::Deny);
    EXPECT_FALSE(c.control->state().grant_left);
    c.control->set_setting(RemoteMode::Ask);
    bool ask_needed = false;
    EXPECT_FALSE(c.control->admit_command(ask_needed));
    const auto grants = lines_of_type(c.lines(), "remoteGrant");
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(text_of(grants[1], "reason"), "mode");
}

// One question at a time: a request that comes while one is open waits behind it, within its
// own time limit, and passes when the first answer started a grant; one left unanswered
// refuses when its time is up.
TEST(RemoteQuestion, RequestsWaitBehindTheOpenQuestion) {
    const bj::value ask("ask");
    Control c(&ask);
    std::atomic<int> asked{0};
    kc::bridge::AnswerFn pending;
    std::mutex mu;
    c.control->set_asker([&](const kc::bridge::Question&, kc::bridge::AnswerFn fn) {
        ++asked;
        std::lock_guard l(mu);
        pending = fn;
        return std::function<void()>([] {});
    });
    boost::asio::io_context io;
    std::vector<bool> results;
    kc::bridge::Question q;
    for (int i = 0; i < 2; ++i)
        boost::asio::co_spawn(io, c.control->permit(q),
                              [&](std::exception_ptr, bool ok) { results.push_back(ok); });
    std::thread answer([&] {
        for (;;) {
            std::this_thread::sleep_for(50ms);
            std::lock_guard l(mu);
            if (pending) {
                pending(AnswerKind::Allowed);
                break;
            }
        }
    });
    io.run();
    answer.join();
    EXPECT_EQ(asked.load(), 1);  // the second passed through the grant the first started
    EXPECT_EQ(results, (std::vector<bool>{true, true}));

    // Unanswered: refused at the time limit (2 s here), and a write meanwhile raises nothing.
    c.control->end_grant();
    pending = nullptr;
    io.restart();
    results.clear();
    const auto start = Clock::now();
    boost::asio::co_spawn(io, c.control->permit(q),
                          [&](std::exception_ptr, bool ok) { results.push_back(ok); });
    boost::asio::steady_timer probe(io, 200ms);
    bool ask_needed = true;
    probe.async_wait([&](auto) { EXPECT_FALSE(c.control->admit_command(ask_needed)); });
    io.run();
    EXPECT_FALSE(ask_needed);
    EXPECT_EQ(results, (std::vector<bool>{false}));
    EXPECT_GE(Clock::now() - start, 1900ms);
    EXPECT_EQ(asked.load(), 2);
    const auto answers = lines_of_type(c.lines(), "remoteAnswer");
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(text_of(answers.back(), "answer"), "unanswered");
    EXPECT_EQ(answers.back().if_contains("user"), nullptr);  // nobody clicked
}

// ---- Against the stand-ins: what reaches the runtime and the LAN, and what goes up. ----

namespace {

std::vector<bj::object> of_type(NodeFixture& f, std::string_view type) {
    std::vector<bj::object> out;
    if (f.cloud.relay_count() == 0) return out;
    for (const auto& m : f.cloud.relay(0).received) {
        auto v = kc::json::read_text(m.data);
        const bj::value* t = v && v->is_object() ? v->get_object().if_contains("type") : nullptr;
        if (t && t->is_string() && t->get_string() == type) out.push_back(v->get_object());
    }
    return out;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// A node with a control, its relay link up and a runtime it follows; scans probe through a
// counter and never leave loopback.
struct Site {
    Site(const bj::value* setting, std::optional<AnswerKind> answer, bool with_asker = true)
        : probes(std::make_shared<std::atomic<int>>(0)),
          f({}, true, timings(setting, answer, with_asker)) {
        bj::array ports;
        ports.emplace_back(port);
        f.cfg["scan_ports"] = std::move(ports);
        runtime.set_deploy(Reply::json(200, R"({"ok": true})"));
        f.start();
        EXPECT_TRUE(f.cloud.wait_relay_messages(0, 2, 5s));
        EXPECT_TRUE(runtime.wait_live(1, 5s));
        EXPECT_TRUE(wait_for([&] {
            for (const auto& m : of_type(f, "runtimeInfo"))
                if (text_of(m, "projectId") == "p1") return true;
            return false;
        }));
    }
    kc::bridge::NodeTimings timings(const bj::value* setting, std::optional<AnswerKind> answer,
                                    bool with_asker) {
        auto t = kc::test::fast_node_timings();
        RemoteControl::Options o;
        o.journal = journal;
        o.user = "operatore";
        o.question_timeout = 1500ms;
        control = std::make_shared<RemoteControl>(o, setting);
        if (with_asker) control->set_asker(answering(answer, &asked));
        t.control = control;
        t.audit = journal;
        auto counter = probes;
        t.scan.probe =
            [counter](std::string, int,
                      std::chrono::milliseconds) -> boost::asio::awaitable<std::optional<double>> {
            ++*counter;
            co_return std::nullopt;
        };
        return t;
    }
    void send(const std::string& msg) { f.cloud.relay_send(0, msg); }
    std::vector<std::string> runtime_got() {
        std::vector<std::string> out;
        for (const auto& m : runtime.received()) out.push_back(m.data);
        return out;
    }

    kc::test::TempDir dir;
    std::shared_ptr<kc::logging::Journal> journal =
        std::make_shared<kc::logging::Journal>(dir / "audit.log", 1024 * 1024, 1);
    std::shared_ptr<RemoteControl> control;
    std::atomic<int> asked{0};
    std::shared_ptr<std::atomic<int>> probes;
    unsigned short port = kc::standins::free_port();
    RuntimeStandIn runtime{kc::standins::HttpStandIn::Options{.port = port}};
    NodeFixture f;
};

const std::string WRITE =
    R"({"type": "write", "tag": "Linea1.Start", "value": true, "_vid": "v-1"})";
const std::string ACK = R"({"type": "ack", "alarm": "A1"})";
const std::string ACK_ALL = R"({"type": "ackAll"})";
const std::string SIMULATE = R"({"type": "simulate", "on": true})";
const std::string HISTORY = R"({"type": "historyQuery", "tag": "T1"})";
const std::string RUNTIME_LOGIN = R"({"type": "login", "user": "u", "password": "p"})";
const std::string DEPLOY =
    R"({"type": "deployProject", "requestId": "d-1", "project": {"id": "p-7", "name": "Linea 7"}, "actor": "mario"})";
const std::string SCAN = R"({"type": "scanNetwork", "requestId": "s-1", "subnet": "127.0.0.9/32"})";

}  // namespace

// The table of cases: for each mode (and "ask" with the person allowing, refusing, or nobody to
// ask), what reaches the runtime, whether the LAN is probed, and what goes up.
TEST(SiteControl, EachModeAgainstEachKindOfCommand) {
    const bj::value allow("allow"), ask("ask"), deny("deny"), bad("yes please");
    struct Case {
        const char* what;
        const bj::value* setting;
        std::optional<AnswerKind> answer;
        bool with_asker;
        bool plant_passes;   // write, ack, ackAll, simulate reach the runtime
        bool requests_pass;  // the deploy reaches the runtime, the scan the LAN
    };
    const Case cases[] = {
        {"no setting (default allow)", nullptr, std::nullopt, true, true, true},
        {"allow", &allow, std::nullopt, true, true, true},
        {"deny", &deny, AnswerKind::Allowed, true, false, false},
        {"invalid value = deny", &bad, AnswerKind::Allowed, true, false, false},
        {"ask, refused", &ask, AnswerKind::Refused, true, false, false},
        {"ask, unanswered", &ask, std::nullopt, true, false, false},
        {"ask, nobody to ask (headless)", &ask, AnswerKind::Allowed, false, false, false},
        {"ask, allowed", &ask, AnswerKind::Allowed, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Site s(c.setting, c.answer, c.with_asker);
        const bool allowed_after_asking =
            c.answer == AnswerKind::Allowed && c.with_asker && c.setting == &ask;
        if (allowed_after_asking) {
            // The first write is dropped and raises the question; once allowed, the grant runs.
            s.send(WRITE);
            ASSERT_TRUE(wait_for([&] { return s.control->state().grant_left.has_value(); }));
        }
        // Monitoring always works, whatever the mode.
        s.send(HISTORY);
        s.send(RUNTIME_LOGIN);
        s.send(R"({"type": "viewerJoined", "_vid": "v-2"})");
        for (const auto* cmd : {&WRITE, &ACK, &ACK_ALL, &SIMULATE}) s.send(*cmd);
        s.send(DEPLOY);
        s.send(SCAN);
        ASSERT_TRUE(wait_for(
            [&] {
                return of_type(s.f, "deployProjectResult").size() == 1 &&
                       of_type(s.f, "scanNetworkResult").size() == 1;
            },
            10s));
        // Everything sent before the results has been read by the node; what the runtime gets
        // is settled once the two monitoring commands are in.
        ASSERT_TRUE(s.runtime.wait_received(c.plant_passes ? 6 : 2, 5s));
        std::this_thread::sleep_for(100ms);
        std::vector<std::string> expected = {HISTORY, RUNTIME_LOGIN};
        if (c.plant_passes)
            for (const auto* cmd : {&WRITE, &ACK, &ACK_ALL, &SIMULATE}) expected.push_back(*cmd);
        EXPECT_EQ(s.runtime_got(), expected);
        EXPECT_EQ(of_type(s.f, "tags").size(), 1u);  // the snapshot went up

        const auto deploy = of_type(s.f, "deployProjectResult")[0];
        const auto scan = of_type(s.f, "scanNetworkResult")[0];
        EXPECT_EQ(s.runtime.requests_to("/api/runtime/deploy").size(), c.requests_pass ? 1u : 0u);
        if (c.requests_pass) {
            EXPECT_EQ(kc::json::write(deploy),
                      R"({"type": "deployProjectResult", "requestId": "d-1", "ok": true})");
            EXPECT_GT(s.probes->load(), 0);
            EXPECT_EQ(scan.if_contains("error"), nullptr);
        } else {
            EXPECT_EQ(
                kc::json::write(deploy),
                R"({"type": "deployProjectResult", "requestId": "d-1", "ok": false, "error": "Comandi remoti non consentiti su questo PC"})");
            EXPECT_EQ(s.probes->load(), 0);
            EXPECT_EQ(
                kc::json::write(scan),
                R"({"type": "scanNetworkResult", "requestId": "s-1", "subnet": "127.0.0.9/32", "found": [], "error": "Comandi remoti non consentiti su questo PC"})");
        }

        // The journal: a refused plant command says so; a question and its answer when asked.
        s.f.stop();
        const auto lines = journal_lines(*s.journal, s.dir / "audit.log");
        std::size_t refused_lines = 0;
        for (const auto& l : lines)
            if (text_of(l, "runtime") == "refused") ++refused_lines;
        EXPECT_EQ(refused_lines, c.plant_passes ? (allowed_after_asking ? 1u : 0u) : 4u);
        const bool asks = c.setting == &ask && c.with_asker;
        EXPECT_EQ(lines_of_type(lines, "remoteQuestion").empty(), !asks);
        if (asks) {  // the first plant command raised the first question
            EXPECT_EQ(text_of(lines_of_type(lines, "remoteQuestion")[0], "who"),
                      "visualizzatore v-1");
        }
        EXPECT_EQ(s.asked.load() > 0, asks);
    }
}

// The deploy's question names its actor and project; the scan's its subnet.
TEST(SiteControl, QuestionsSayWhoAsksAndWhat) {
    auto msg = [](const char* text) { return kc::json::read_text(text)->get_object(); };
    const auto d = kc::bridge::deploy_question(msg(DEPLOY.c_str()));
    EXPECT_EQ(d.who, "mario");
    EXPECT_NE(d.what.find("\"Linea 7\" (p-7)"), std::string::npos) << d.what;
    const auto d2 = kc::bridge::deploy_question(
        msg(R"({"type": "deployProject", "project": {"id": 9}, "_vid": 42})"));
    EXPECT_EQ(d2.who, "visualizzatore 42");
    EXPECT_NE(d2.what.find(" 9 "), std::string::npos) << d2.what;
    const auto s = kc::bridge::scan_question(msg(SCAN.c_str()));
    EXPECT_NE(s.what.find("127.0.0.9/32"), std::string::npos);
    EXPECT_EQ(s.who, "un visualizzatore remoto");
    const auto c = kc::bridge::control_question(msg(WRITE.c_str()));
    EXPECT_EQ(c.who, "visualizzatore v-1");
    EXPECT_EQ(kc::json::write(c.viewer), "\"v-1\"");
}
