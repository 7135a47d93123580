#include "session/auth_client.h"

#include "contracts/cloud.h"
#include "json/wire.h"
#include "net/blocking_pool.h"

#include <boost/json/value.hpp>

namespace kc::session {

namespace cloud = kc::contracts::cloud;
namespace bj = boost::json;

namespace {

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

AuthError unreachable(const std::exception& e) {
    return AuthError(std::string("Impossibile raggiungere il server: ") + e.what());
}

// A reply that breaks the service's contract reaches the user as a clear message, never as an
// unknown error that would leave the login window waiting.
AuthError bad_reply() { return AuthError("Risposta del server non valida"); }

bj::object reply_object(const net::HttpResponse& r) {
    auto v = kc::json::read_text(r.body);
    if (!v || !v->is_object()) throw bad_reply();
    return std::move(v->get_object());
}

std::optional<std::string> text_member(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<std::string> nonempty_email(const bj::object& o) {
    const auto* v = o.if_contains(cloud::M_EMAIL);
    if (kc::json::is_empty(v)) return std::nullopt;
    if (v->is_string()) return std::string(v->get_string());
    return kc::json::write(*v);
}

}  // namespace

AuthState::AuthState(std::string base, std::shared_ptr<net::HttpClient> http,
                     std::shared_ptr<TokenVault> vault)
    : api_base(strip_trailing_slashes(std::move(base))),
      _http(std::move(http)),
      _vault(std::move(vault)) {}

std::optional<std::string> AuthState::access_token() const {
    std::lock_guard l(_lock);
    return _access_token;
}

bool AuthState::logged_in() const {
    std::lock_guard l(_lock);
    return _access_token.has_value();
}

std::optional<std::string> AuthState::email() const {
    std::lock_guard l(_lock);
    return _email;
}

std::uint64_t AuthState::generation() const {
    std::lock_guard l(_lock);
    return _generation;
}

net::HttpResponse AuthState::post(std::string_view path, const bj::object& body) const {
    net::HttpRequest req;
    req.method = "POST";
    req.url = api_base + std::string(path);
    req.body = kc::json::write(bj::value(body));
    req.timeout = cloud::AUTH_TIMEOUT;
    req.max_body = cloud::AUTH_MAX_BODY;
    return _http->request(std::move(req));  // HttpError when it cannot be made or answered
}

void AuthState::login(const std::string& email, const std::string& password) {
    net::HttpResponse r;
    try {
        r = post(cloud::LOGIN_PATH, {{cloud::M_EMAIL, email}, {cloud::M_PASSWORD, password}});
    } catch (const net::HttpError& e) {
        throw unreachable(e);
    }
    if (r.status == 401) throw AuthError("Credenziali non valide");
    if (r.status == 403) {
        // The detail is shown when the reply carries one; a reply that is not JSON has none.
        auto v = kc::json::read_text(r.body);
        if (v && v->is_object()) {
            if (const auto* d = v->get_object().if_contains(cloud::M_DETAIL)) {
                throw AuthError(d->is_string() ? std::string(d->get_string())
                                               : kc::json::write(*d));
            }
        }
        throw AuthError("Accesso negato");
    }
    if (r.status == 429)
        throw AuthError("Troppi tentativi falliti. Attendi qualche minuto e riprova.");
    if (r.status != 200) throw AuthError("Errore server (" + std::to_string(r.status) + ")");
    const bj::object reply = reply_object(r);
    const auto* mfa = reply.if_contains(cloud::M_MFA_REQUIRED);
    if (mfa != nullptr && mfa->is_bool() && mfa->get_bool()) {
        auto token = text_member(reply, cloud::M_MFA_TOKEN);
        if (!token) throw bad_reply();
        throw MfaRequired(*token);
    }
    _store_session(reply, email);
}

void AuthState::login_mfa(const std::string& mfa_token, const std::string& code) {
    net::HttpResponse r;
    try {
        r = post(cloud::LOGIN_MFA_PATH, {{cloud::M_MFA_TOKEN, mfa_token}, {cloud::M_CODE, code}});
    } catch (const net::HttpError& e) {
        throw unreachable(e);
    }
    if (r.status == 401) throw AuthError("Codice non valido o verifica scaduta");
    if (r.status == 429)
        throw AuthError("Troppi tentativi falliti. Attendi qualche minuto e riprova.");
    if (r.status != 200) throw AuthError("Errore server (" + std::to_string(r.status) + ")");
    _store_session(reply_object(r), std::nullopt);
}

void AuthState::_store_session(const bj::object& reply,
                               const std::optional<std::string>& fallback) {
    auto access = text_member(reply, cloud::M_ACCESS_TOKEN);
    auto refresh = text_member(reply, cloud::M_REFRESH_TOKEN);
    if (!access || !refresh) throw bad_reply();
    std::uint64_t n = 0;
    {
        std::lock_guard l(_lock);
        n = ++_gate->saves;
        _gate->wanted = n;
        _access_token = access;
        _refresh_token = refresh;
        auto e = nonempty_email(reply);
        _email = e ? e : fallback;
        ++_generation;
        _last_failure.clear();
    }
    auto save = [gate = _gate, vault = _vault, token = *refresh, n] {
        std::string failure;
        {
            std::lock_guard v(gate->lock);
            // A later sign-in or a logout has taken over: its own write follows.
            if (gate->wanted == n) {
                try {
                    vault->save_refresh_token(token);
                } catch (const std::exception& e) {
                    failure = e.what();
                    if (failure.empty()) failure = "archivio segreti non disponibile";
                } catch (...) {
                    // Never out of a pool worker: that would end the agent.
                    failure = "errore imprevisto dell'archivio segreti";
                }
            }
        }
        std::lock_guard d(gate->done_lock);
        if (n > gate->done) {
            gate->done = n;
            gate->failure = failure;
        }
        // Told only while this is still the session in force.
        if (!failure.empty() && gate->wanted == n && gate->tell) gate->tell(failure);
        gate->done_cv.notify_all();
    };
    if (!net::BlockingPool::shared().post(save)) save();  // quitting: done here
}

void AuthState::on_store_failed(std::function<void(const std::string&)> tell) {
    std::lock_guard d(_gate->done_lock);
    _gate->tell = std::move(tell);
}

std::optional<std::string> AuthState::wait_for_store() {
    std::uint64_t target = 0;
    {
        std::lock_guard l(_lock);
        target = _gate->saves;
    }
    std::unique_lock d(_gate->done_lock);
    _gate->done_cv.wait(d, [&] { return _gate->done >= target; });
    if (_gate->failure.empty()) return std::nullopt;
    return _gate->failure;
}

void AuthState::refresh() {
    std::optional<std::string> token;
    std::uint64_t gen = 0;
    {
        std::lock_guard l(_lock);
        token = _refresh_token;
        gen = _generation;
    }
    if (!token || token->empty()) throw AuthError("Nessun refresh token");
    net::HttpResponse r;
    try {
        r = post(cloud::REFRESH_PATH, {{cloud::M_REFRESH_TOKEN, *token}});
    } catch (const net::HttpError& e) {
        _failed(std::string("rinnovo della sessione: ") + e.what());
        throw unreachable(e);
    }
    if (r.status != 200) {
        _failed("rinnovo della sessione rifiutato (HTTP " + std::to_string(r.status) + ")");
        throw AuthError("Sessione scaduta — effettua di nuovo l'accesso");
    }
    const bj::object reply = reply_object(r);
    auto access = text_member(reply, cloud::M_ACCESS_TOKEN);
    if (!access) throw bad_reply();
    std::lock_guard l(_lock);
    // A logout or a new sign-in while the request ran wins: this answer belongs to neither.
    if (_generation != gen) return;
    _access_token = access;
    if (auto e = nonempty_email(reply)) _email = e;
}

ResumeOutcome AuthState::resume_once() {
    const std::uint64_t gen = generation();
    auto stored = _vault->load_refresh_token();
    if (!stored || stored->empty()) return ResumeOutcome::NoToken;

    net::HttpResponse r;
    try {
        r = post(cloud::REFRESH_PATH, {{cloud::M_REFRESH_TOKEN, *stored}});
    } catch (const net::HttpError& e) {
        _failed(std::string("ripresa della sessione: ") + e.what());
        return ResumeOutcome::Unreachable;
    }
    std::optional<bj::object> reply;
    if (r.status == 200) {
        auto v = kc::json::read_text(r.body);
        if (v && v->is_object() && text_member(v->get_object(), cloud::M_ACCESS_TOKEN))
            reply = std::move(v->get_object());
        // A 200 that cannot be used says nothing about the token: keep it, try again later.
        if (!reply) {
            _failed("ripresa della sessione: risposta del servizio non valida");
            return ResumeOutcome::Unreachable;
        }
    } else if (r.status >= 500 || r.status == 429 || r.status < 400) {
        // The service is in trouble or busy, not refusing the token.
        _failed("ripresa della sessione: il servizio ha risposto HTTP " + std::to_string(r.status));
        return ResumeOutcome::Unreachable;
    }
    if (reply) {
        std::lock_guard l(_lock);
        if (_generation != gen || _access_token) return ResumeOutcome::Superseded;
        _refresh_token = stored;
        _access_token = text_member(*reply, cloud::M_ACCESS_TOKEN);
        if (auto e = nonempty_email(*reply)) _email = e;
        ++_generation;
        _last_failure.clear();
        return ResumeOutcome::Resumed;
    }
    // Refused (4xx): the token is of no more use, unless someone signed in meanwhile, whose
    // token must stay.
    std::lock_guard vault(_gate->lock);
    {
        std::lock_guard l(_lock);
        if (_generation != gen || _access_token) return ResumeOutcome::Superseded;
        _refresh_token.reset();
        _access_token.reset();
        _last_failure = "sessione salvata rifiutata dal servizio (HTTP " +
                        std::to_string(r.status) + "): serve un nuovo accesso";
    }
    _vault->clear_refresh_token();
    return ResumeOutcome::Refused;
}

bool AuthState::try_resume() { return resume_once() == ResumeOutcome::Resumed; }

std::string AuthState::last_failure() const {
    std::lock_guard l(_lock);
    return _last_failure;
}

void AuthState::_failed(std::string why) {
    std::lock_guard l(_lock);
    _last_failure = std::move(why);
}

bool AuthState::holds(const std::string& token) const {
    std::lock_guard l(_lock);
    return _refresh_token && *_refresh_token == token;
}

void AuthState::_signed_out_locked() {
    _access_token.reset();
    _refresh_token.reset();
    _email.reset();
    ++_generation;
}

void AuthState::forget() {
    std::lock_guard l(_lock);
    _signed_out_locked();
}

void AuthState::logout() {
    // Never under the vault lock: a store operation still running holds it (a keyring's
    // prompt), and the caller is the UI thread.
    {
        std::lock_guard l(_lock);
        _signed_out_locked();
        _gate->wanted = 0;
    }
    auto clear = [gate = _gate, vault = _vault] {
        std::lock_guard v(gate->lock);
        if (gate->wanted != 0) return;  // signed in again meanwhile: that token stays
        vault->clear_refresh_token();
    };
    if (!net::BlockingPool::shared().post(clear)) clear();  // quitting: done here
}

}  // namespace kc::session
