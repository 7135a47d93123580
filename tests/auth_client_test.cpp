#include "session/auth_client.h"
#include "session/resume.h"

#include "contracts/cloud.h"
#include "net/tls.h"
#include "standins/cloud_standin.h"
#include "support/fake_vault.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using kc::session::AuthError;
using kc::session::AuthState;
using kc::session::MfaRequired;
using kc::session::ResumeOutcome;
using kc::standins::CloudStandIn;
using kc::standins::Reply;
using kc::test::FakeVault;
namespace cloud = kc::contracts::cloud;

namespace {

std::shared_ptr<kc::net::HttpClient> http() {
    return std::make_shared<kc::net::HttpClient>(kc::net::make_tls_context(kc::test::ca_file()));
}

struct Fixture {
    explicit Fixture(CloudStandIn::Options o = {}) : cloud(std::move(o)) {
        cloud.add_account("op@kestrune.it", {"pw", std::nullopt, true});
        cloud.add_account("noemail@kestrune.it", {"pw", std::nullopt, false});
        cloud.add_account("mfa@kestrune.it", {"pw", "123456", false});
        auth = std::make_shared<AuthState>(cloud.base_url(), http(), vault);
    }
    CloudStandIn cloud;
    std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>();
    std::shared_ptr<AuthState> auth;
};

template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const MfaRequired& e) {
        return std::string("MFA:") + e.what();
    } catch (const AuthError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("OTHER:") + e.what();
    }
    return "<no error>";
}

template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct StatusCase {
    unsigned status;
    std::string body;
    std::string message;
};

}  // namespace

TEST(AuthState, SignInRepliesAndTheirMessages) {
    const StatusCase cases[] = {
        {401, R"({"detail": "x"})", "Credenziali non valide"},
        {403, R"({"detail": "Account sospeso dall'amministratore"})",
         "Account sospeso dall'amministratore"},
        {403, R"({"other": 1})", "Accesso negato"},
        {403, "<html>forbidden</html>", "Accesso negato"},
        {429, "{}", "Troppi tentativi falliti. Attendi qualche minuto e riprova."},
        {500, "{}", "Errore server (500)"},
        {502, "bad gateway", "Errore server (502)"},
        {404, "{}", "Errore server (404)"},
        {200, R"({"mfa_required": true, "mfa_token": "ch-1"})",
         "MFA:Verifica in due passaggi richiesta"},
        // Replies that break the contract still reach the user as a clear message.
        {200, "not json", "Risposta del server non valida"},
        {200, R"([1])", "Risposta del server non valida"},
        {200, R"({"access_token": "a"})", "Risposta del server non valida"},
        {200, R"({"mfa_required": true})", "Risposta del server non valida"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.cloud.reply(std::string(cloud::LOGIN_PATH), Reply::json(c.status, c.body));
        EXPECT_EQ(message_of([&] { f.auth->login("op@kestrune.it", "pw"); }), c.message)
            << c.status << " " << c.body;
        EXPECT_FALSE(f.auth->logged_in());
        EXPECT_EQ(f.vault->saves, 0);
    }
}

TEST(AuthState, SecondFactorRepliesAndTheirMessages) {
    const StatusCase cases[] = {
        {401, "{}", "Codice non valido o verifica scaduta"},
        {429, "{}", "Troppi tentativi falliti. Attendi qualche minuto e riprova."},
        {403, R"({"detail": "no"})", "Errore server (403)"},
        {500, "{}", "Errore server (500)"},
        {200, "{}", "Risposta del server non valida"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.cloud.reply(std::string(cloud::LOGIN_MFA_PATH), Reply::json(c.status, c.body));
        EXPECT_EQ(message_of([&] { f.auth->login_mfa("ch", "123456"); }), c.message) << c.status;
        EXPECT_FALSE(f.auth->logged_in());
    }
}

TEST(AuthState, UnreachableServerForEveryRequest) {
    auto vault = std::make_shared<FakeVault>();
    const std::string base = "http://127.0.0.1:" + std::to_string(kc::standins::free_port());
    AuthState auth(base, http(), vault);
    const std::string expected = "Impossibile raggiungere il server: Connection refused";
    EXPECT_EQ(message_of([&] { auth.login("a", "b"); }), expected);
    EXPECT_EQ(message_of([&] { auth.login_mfa("a", "b"); }), expected);
    EXPECT_EQ(message_of([&] { auth.refresh(); }), "Nessun refresh token");
    vault->stored = "rt-kept";
    EXPECT_EQ(auth.resume_once(), ResumeOutcome::Unreachable);
    EXPECT_EQ(vault->get(), "rt-kept");  // kept for a later attempt
    EXPECT_FALSE(auth.logged_in());
}

TEST(AuthState, SignInStoresTheSessionAndTheAddressesHaveOneSlash) {
    Fixture f;
    AuthState slashed(f.cloud.base_url() + "///", http(), f.vault);
    EXPECT_EQ(slashed.api_base, f.cloud.base_url());
    slashed.login("op@kestrune.it", "pw");
    EXPECT_TRUE(slashed.logged_in());
    EXPECT_EQ(slashed.email(), "op@kestrune.it");
    ASSERT_EQ(f.cloud.requests_to("/api/auth/login-device").size(), 1u);
    EXPECT_EQ(f.cloud.requests()[0].target, "/api/auth/login-device");
    EXPECT_EQ(f.cloud.requests()[0].body, R"({"email": "op@kestrune.it", "password": "pw"})");
    EXPECT_EQ(slashed.wait_for_store(), std::nullopt);
    EXPECT_TRUE(f.vault->get().has_value());
    EXPECT_TRUE(f.cloud.access_tokens().count(*slashed.access_token()));

    // A reply without an e-mail keeps the typed one.
    f.auth->login("noemail@kestrune.it", "pw");
    EXPECT_EQ(f.auth->email(), "noemail@kestrune.it");
}

TEST(AuthState, SecondFactorFlow) {
    Fixture f;
    std::string challenge;
    try {
        f.auth->login("mfa@kestrune.it", "pw");
        FAIL() << "no second factor asked";
    } catch (const MfaRequired& e) {
        challenge = e.mfa_token;
        EXPECT_STREQ(e.what(), "Verifica in due passaggi richiesta");
    }
    EXPECT_FALSE(challenge.empty());
    EXPECT_FALSE(f.auth->logged_in());
    EXPECT_EQ(message_of([&] { f.auth->login_mfa(challenge, "000000"); }),
              "Codice non valido o verifica scaduta");
    EXPECT_FALSE(f.auth->logged_in());
    // The same challenge still works with the right code.
    f.auth->login_mfa(challenge, "123456");
    EXPECT_TRUE(f.auth->logged_in());
    EXPECT_FALSE(f.auth->email().has_value());  // the reply named none
    const auto body = f.cloud.requests_to("/api/auth/login-device/mfa").back().body;
    EXPECT_EQ(body, R"({"mfa_token": ")" + challenge + R"(", "code": "123456"})");
}

TEST(AuthState, RefreshKeepsTheRefreshTokenAndTheOldEmail) {
    Fixture f;
    f.auth->login("op@kestrune.it", "pw");
    f.auth->wait_for_store();
    const auto rt = f.vault->get();
    f.cloud.reply(std::string(cloud::REFRESH_PATH),
                  Reply::json(200, R"({"access_token": "at-new", "refresh_token": "rt-ignored"})"));
    f.auth->refresh();
    EXPECT_EQ(f.auth->access_token(), "at-new");
    EXPECT_EQ(f.auth->email(), "op@kestrune.it");
    EXPECT_EQ(f.vault->get(), rt);
    EXPECT_EQ(f.vault->saves, 1);
    EXPECT_EQ(f.cloud.requests_to("/api/auth/refresh-device").back().body,
              R"({"refresh_token": ")" + *rt + R"("})");

    f.cloud.reply(std::string(cloud::REFRESH_PATH),
                  Reply::json(200, R"({"access_token": "at-3", "email": "nuova@kestrune.it"})"));
    f.auth->refresh();
    EXPECT_EQ(f.auth->email(), "nuova@kestrune.it");

    // A failed refresh changes nothing.
    for (unsigned status : {401u, 403u, 500u}) {
        f.cloud.reply(std::string(cloud::REFRESH_PATH), Reply::json(status, "{}"));
        EXPECT_EQ(message_of([&] { f.auth->refresh(); }),
                  "Sessione scaduta — effettua di nuovo l'accesso");
        EXPECT_EQ(f.auth->access_token(), "at-3");
        EXPECT_TRUE(f.auth->logged_in());
    }
}

// A store that waits on the user (a new keyring's first prompt) never holds the sign-in up:
// the session holds at once and its token is stored once the person has answered; a store
// that fails is told, and the run stays signed in.
TEST(AuthState, TheSignInHoldsWhileTheStoreWaitsAndAFailedStoreIsTold) {
    struct PromptingVault : FakeVault {
        std::mutex prompt;  // held while "the person answers"
        void save_refresh_token(const std::string& token) override {
            std::lock_guard answered(prompt);
            FakeVault::save_refresh_token(token);
        }
    };
    Fixture f;
    auto vault = std::make_shared<PromptingVault>();
    auto auth = std::make_shared<AuthState>(f.cloud.base_url(), http(), vault);
    std::mutex told_lock;
    std::vector<std::string> told;
    auth->on_store_failed([&](const std::string& why) {
        std::lock_guard l(told_lock);
        told.push_back(why);
    });
    {
        std::unique_lock answering(vault->prompt);
        const auto t0 = std::chrono::steady_clock::now();
        auth->login("op@kestrune.it", "pw");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        EXPECT_TRUE(auth->logged_in());
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(vault->get().has_value());  // still asking
    }
    EXPECT_EQ(auth->wait_for_store(), std::nullopt);
    ASSERT_TRUE(vault->get().has_value());
    EXPECT_TRUE(auth->holds(*vault->get()));

    // Signed out while the prompt is open: the late save leaves nothing behind, and tells
    // nothing (there is no session left to keep).
    {
        std::unique_lock answering(vault->prompt);
        auth->login("op@kestrune.it", "pw");
        auth->logout();
    }
    EXPECT_EQ(auth->wait_for_store(), std::nullopt);
    EXPECT_TRUE(wait_until([&] { return !vault->get().has_value(); }));

    vault->fail_save = true;
    auth->login("op@kestrune.it", "pw");
    EXPECT_TRUE(auth->logged_in());
    EXPECT_EQ(auth->wait_for_store(), "archivio non scrivibile");
    EXPECT_TRUE(auth->logged_in());
    std::lock_guard l(told_lock);
    EXPECT_EQ(told, std::vector<std::string>{"archivio non scrivibile"});
}

TEST(AuthState, ResumptionFromTheStoredToken) {
    Fixture f;
    // Nothing stored.
    EXPECT_FALSE(f.auth->try_resume());
    EXPECT_TRUE(f.cloud.requests().empty());

    // A token the service accepts.
    f.cloud.accept_refresh_token("rt-stored", "op@kestrune.it");
    f.vault->stored = "rt-stored";
    EXPECT_TRUE(f.auth->try_resume());
    EXPECT_TRUE(f.auth->logged_in());
    EXPECT_EQ(f.auth->email(), "op@kestrune.it");
    EXPECT_EQ(f.vault->get(), "rt-stored");

    // A token the service refuses is deleted.
    Fixture g;
    g.vault->stored = "rt-revoked";
    EXPECT_EQ(g.auth->resume_once(), ResumeOutcome::Refused);
    EXPECT_FALSE(g.vault->get().has_value());
    EXPECT_FALSE(g.auth->logged_in());
    EXPECT_EQ(message_of([&] { g.auth->refresh(); }), "Nessun refresh token");
}

TEST(AuthState, LogoutWithoutNetworkForgetsEverything) {
    Fixture f;
    f.auth->login("op@kestrune.it", "pw");
    f.cloud.stop();
    const auto before = f.cloud.requests().size();
    f.auth->logout();
    EXPECT_FALSE(f.auth->logged_in());
    EXPECT_FALSE(f.auth->email().has_value());
    EXPECT_TRUE(wait_until([&] { return !f.vault->get().has_value(); }));
    EXPECT_EQ(f.cloud.requests().size(), before);
}

TEST(AuthState, LogoutNeverWaitsOnTheStoreAndASignInAfterItKeepsItsToken) {
    // A store that holds its callers, as a locked keyring waiting on its unlock prompt does.
    struct HeldVault : FakeVault {
        std::mutex gate;
        void clear_refresh_token() override {
            std::lock_guard hold(gate);
            FakeVault::clear_refresh_token();
        }
        void save_refresh_token(const std::string& token) override {
            std::lock_guard hold(gate);
            FakeVault::save_refresh_token(token);
        }
    };
    Fixture f;
    auto vault = std::make_shared<HeldVault>();
    auto auth = std::make_shared<AuthState>(f.cloud.base_url(), http(), vault);
    auth->login("op@kestrune.it", "pw");
    auth->wait_for_store();
    ASSERT_TRUE(vault->get());
    {
        std::unique_lock held(vault->gate);
        const auto t0 = std::chrono::steady_clock::now();
        auth->logout();  // the UI thread, in the agent
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
        EXPECT_FALSE(auth->logged_in());
    }
    EXPECT_TRUE(wait_until([&] { return !vault->get().has_value(); }));
    EXPECT_EQ(vault->clears, 1);

    // Logged out while the store is held, then signed in again before it lets go: the late
    // removal must not take the new sign-in's token.
    std::string kept;
    {
        std::unique_lock held(vault->gate);
        auth->logout();
        std::thread sign_in([&] { auth->login("op@kestrune.it", "pw"); });
        std::this_thread::sleep_for(100ms);
        held.unlock();
        sign_in.join();
    }
    ASSERT_TRUE(auth->logged_in());
    std::this_thread::sleep_for(300ms);  // the queued removal has run (or been skipped) by now
    // The store was empty before this sign-in: what it holds is that sign-in's token.
    EXPECT_TRUE(vault->get().has_value()) << "the late removal took the new sign-in's token";
}

TEST(AuthState, SignInOverHttpsWithTheTestCa) {
    Fixture f({.tls = kc::test::server_tls()});
    EXPECT_EQ(f.auth->api_base.rfind("https://", 0), 0u);
    f.auth->login("op@kestrune.it", "pw");
    EXPECT_TRUE(f.auth->logged_in());
}

TEST(BackgroundResume, SignsInOnceTheServiceComesUp) {
    const unsigned short port = kc::standins::free_port();
    auto vault = std::make_shared<FakeVault>();
    vault->stored = "rt-boot";
    auto auth =
        std::make_shared<AuthState>("http://127.0.0.1:" + std::to_string(port), http(), vault);
    EXPECT_EQ(auth->resume_once(), ResumeOutcome::Unreachable);

    std::promise<void> resumed;
    kc::session::BackgroundResume retry(auth, [&] { resumed.set_value(); }, {20ms, 80ms});
    std::this_thread::sleep_for(200ms);  // several attempts against nothing
    EXPECT_FALSE(auth->logged_in());
    EXPECT_EQ(vault->get(), "rt-boot");

    CloudStandIn cloud({.port = port});
    cloud.accept_refresh_token("rt-boot", "op@kestrune.it");
    ASSERT_EQ(resumed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(auth->logged_in());
    EXPECT_EQ(auth->email(), "op@kestrune.it");
    EXPECT_EQ(cloud.requests_to("/api/auth/refresh-device").size(), 1u);
    for (int i = 0; i < 100 && !retry.finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(retry.finished());
}

TEST(BackgroundResume, BackOffDoublesUpToItsCap) {
    // Count the attempts against a service that never answers in time. The record outlives
    // the service: an attempt still being served as the test ends writes to it.
    std::vector<std::chrono::steady_clock::time_point> at;
    std::mutex mu;
    kc::standins::HttpStandIn slow;
    slow.route(std::string(cloud::REFRESH_PATH), [&](const kc::standins::Request&) {
        std::lock_guard l(mu);
        at.push_back(std::chrono::steady_clock::now());
        return Reply{.drop = true};
    });
    auto vault = std::make_shared<FakeVault>();
    vault->stored = "rt";
    auto auth = std::make_shared<AuthState>(slow.base_url(), http(), vault);
    // Waits long beside an attempt's own time, which a loaded machine stretches.
    kc::session::BackgroundResume retry(auth, [] {}, {100ms, 400ms});
    std::this_thread::sleep_for(2000ms);
    retry.stop();
    std::lock_guard l(mu);
    ASSERT_GE(at.size(), 5u);
    // Gaps: 200, 400, 400, … (the first wait of 100 ms comes before the first attempt).
    std::vector<double> gaps;
    for (std::size_t i = 1; i < at.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count());
    EXPECT_GT(gaps[1] / gaps[0], 1.5);
    EXPECT_LT(gaps[3] / gaps[2], 1.5);  // capped
    EXPECT_EQ(vault->get(), "rt");
}

TEST(BackgroundResume, EndsWhenTheUserSignsInOrTheTokenIsRefused) {
    Fixture f;
    f.vault->stored = "rt-unknown";
    const unsigned short dead = kc::standins::free_port();
    auto auth =
        std::make_shared<AuthState>("http://127.0.0.1:" + std::to_string(dead), http(), f.vault);
    bool called = false;
    kc::session::BackgroundResume retry(auth, [&] { called = true; }, {30ms, 30ms});
    std::this_thread::sleep_for(50ms);
    // The user signs in by hand meanwhile (stand-in of that: storing a session).
    auth->_store_session(
        boost::json::object{{"access_token", "at-user"}, {"refresh_token", "rt-user"}},
        std::string("op@kestrune.it"));
    for (int i = 0; i < 200 && !retry.finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(retry.finished());
    EXPECT_FALSE(called);
    EXPECT_EQ(auth->access_token(), "at-user");

    // A token the service refuses ends the attempts and is deleted.
    f.vault->stored = "rt-refused";
    kc::session::BackgroundResume refused(f.auth, [&] { called = true; }, {10ms, 10ms});
    for (int i = 0; i < 500 && !refused.finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(refused.finished());
    EXPECT_FALSE(called);
    EXPECT_FALSE(f.vault->get().has_value());
}

TEST(AuthState, OnlyARefusalDeletesTheStoredTokenAtResumption) {
    struct Case {
        kc::standins::Reply reply;
        ResumeOutcome outcome;
        const char* reason;  // what the status then says of the failure
    };
    auto plain = [](unsigned status, std::string body) {
        kc::standins::Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    const Case cases[] = {
        {kc::standins::Reply::json(500, R"({"detail": "boom"})"), ResumeOutcome::Unreachable,
         "ripresa della sessione: il servizio ha risposto HTTP 500"},
        {plain(503, "maintenance"), ResumeOutcome::Unreachable,
         "ripresa della sessione: il servizio ha risposto HTTP 503"},
        {kc::standins::Reply::json(429, "{}"), ResumeOutcome::Unreachable,
         "ripresa della sessione: il servizio ha risposto HTTP 429"},
        {plain(200, "<html>proxy page</html>"), ResumeOutcome::Unreachable,
         "ripresa della sessione: risposta del servizio non valida"},
        {kc::standins::Reply::json(200, R"({"email": "x"})"), ResumeOutcome::Unreachable,
         "ripresa della sessione: risposta del servizio non valida"},
        {kc::standins::Reply::json(401, R"({"detail": "Expired"})"), ResumeOutcome::Refused,
         "sessione salvata rifiutata dal servizio (HTTP 401): serve un nuovo accesso"},
        {kc::standins::Reply::json(403, "{}"), ResumeOutcome::Refused,
         "sessione salvata rifiutata dal servizio (HTTP 403): serve un nuovo accesso"},
        {kc::standins::Reply::json(400, "{}"), ResumeOutcome::Refused,
         "sessione salvata rifiutata dal servizio (HTTP 400): serve un nuovo accesso"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.cloud.reply(std::string(kc::contracts::cloud::REFRESH_PATH), c.reply);
        f.vault->stored = "rt-stored";
        EXPECT_EQ(f.auth->resume_once(), c.outcome) << c.reply.status << " " << c.reply.body;
        EXPECT_FALSE(f.auth->logged_in());
        EXPECT_EQ(f.vault->get().has_value(), c.outcome != ResumeOutcome::Refused)
            << c.reply.status << " " << c.reply.body;
        EXPECT_EQ(f.auth->last_failure(), c.reason);
        // A sign-in afterwards clears it.
        f.cloud.add_account("op@kestrune.it", {"pw", std::nullopt});
        f.auth->login("op@kestrune.it", "pw");
        EXPECT_EQ(f.auth->last_failure(), "");
    }
}

TEST(AuthState, ARefreshAnsweredAfterALogoutChangesNothing) {
    Fixture f;
    f.auth->login("op@kestrune.it", "pw");
    // The refresh is answered late; the test acts once the request has arrived.
    std::atomic<int> arrived{0};
    f.cloud.route(std::string(kc::contracts::cloud::REFRESH_PATH),
                  [&](const kc::standins::Request&) {
                      ++arrived;
                      std::this_thread::sleep_for(300ms);
                      return kc::standins::Reply::json(
                          200, R"({"access_token": "at-late", "email": "op@kestrune.it"})");
                  });
    auto refresh_in_background = [&] {
        return std::thread([&] {
            try {
                f.auth->refresh();
            } catch (const std::exception&) {
            }
        });
    };
    auto wait_arrived = [&](int n) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (arrived.load() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
        return arrived.load() >= n;
    };
    std::thread refreshing = refresh_in_background();
    ASSERT_TRUE(wait_arrived(1));
    f.auth->logout();
    refreshing.join();
    EXPECT_FALSE(f.auth->logged_in());
    EXPECT_FALSE(f.auth->access_token().has_value());
    EXPECT_FALSE(f.auth->email().has_value());

    // And one that overlaps a new sign-in leaves that sign-in's token in place.
    f.auth->login("op@kestrune.it", "pw");
    const auto mine = f.auth->access_token();
    std::thread again = refresh_in_background();
    ASSERT_TRUE(wait_arrived(2));
    f.auth->login("op@kestrune.it", "pw");
    const auto newer = f.auth->access_token();
    again.join();
    EXPECT_NE(newer, mine);
    EXPECT_EQ(f.auth->access_token(), newer);
}
