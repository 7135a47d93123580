// The agent's sign-in to the cloud service: access token, refresh token and e-mail under one
// lock, the requests that obtain and renew them, resumption at start-up, logout.
#pragma once

#include "net/http_client.h"
#include "session/token_store.h"

#include <boost/json/object.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace kc::session {

// A failed sign-in, second factor, refresh or resumption; what() is the Italian message for
// the user.
class AuthError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The password was accepted and a second factor is needed.
class MfaRequired : public AuthError {
  public:
    explicit MfaRequired(std::string token)
        : AuthError("Verifica in due passaggi richiesta"), mfa_token(std::move(token)) {}
    std::string mfa_token;
};

// How one resumption attempt ended.
enum class ResumeOutcome {
    Resumed,      // signed in from the stored token
    NoToken,      // nothing stored
    Refused,      // the service answered and refused the token: it has been deleted
    Unreachable,  // not reached, or it answered 5xx, 429 or an unusable 200: the token stays
    Superseded,   // someone signed in (or out) meanwhile; nothing was changed
};

class AuthState {
  public:
    AuthState(std::string api_base, std::shared_ptr<net::HttpClient> http,
              std::shared_ptr<TokenVault> vault);

    const std::string api_base;

    std::optional<std::string> access_token() const;
    bool logged_in() const;
    std::optional<std::string> email() const;

    // A sign-in holds from the moment the service grants it. Its token is stored behind it, on a
    // worker of the blocking pool, since the store may wait on the user for as long as they take
    // (a keyring's first-run prompt); a store that fails is told to `on_store_failed`.
    void login(const std::string& email, const std::string& password);
    void login_mfa(const std::string& mfa_token, const std::string& code);
    // Told, from a worker, why the token of the session in force could not be stored: the
    // session holds for this run only. Set before the first sign-in; empty to stop.
    void on_store_failed(std::function<void(const std::string&)> tell);
    // Waits until the sign-ins so far have been stored (or skipped, the session being gone);
    // the latest one's failure, if it failed.
    std::optional<std::string> wait_for_store();
    void refresh();
    bool try_resume();
    // Signed out at once. The stored token is removed on a worker of the blocking pool, since
    // the store may wait on the user (a locked keyring's prompt) and the caller is often the UI
    // thread; a sign-in that comes after keeps the token it stored.
    void logout();
    // Signed out in this process only: the stored token is left as it is (another process,
    // a terminal sign-in, has just replaced or removed it).
    void forget();
    // Whether this session's refresh token is `token` (a stored one this process wrote itself).
    bool holds(const std::string& token) const;
    // Why the last resumption or renewal failed, in words (a TLS refusal, a refused token);
    // empty once a session is had again.
    std::string last_failure() const;

    // One resumption attempt from the stored token. Unlike a refused token, a server that
    // cannot be reached leaves the stored token in place so that a later attempt can succeed.
    ResumeOutcome resume_once();

    // Counts sign-ins and logouts; a background resumption applies its result only while it
    // has not moved.
    std::uint64_t generation() const;

    void _store_session(const boost::json::object& reply,
                        const std::optional<std::string>& fallback_email);

  private:
    std::shared_ptr<net::HttpClient> _http;
    std::shared_ptr<TokenVault> _vault;
    mutable std::mutex _lock;
    // Orders the store's writes: each takes `lock` (before `_lock`, never across a request)
    // and writes only if what it does is still wanted, so the store ends as the last sign-in or
    // logout left it. Shared with the saves and removals still queued.
    struct VaultGate {
        std::mutex lock;
        std::uint64_t saves = 0;  // sign-ins so far; written under `_lock`
        // The sign-in whose token belongs in the store; 0 once signed out.
        std::atomic<std::uint64_t> wanted{0};
        // Saves that have run (or were skipped), and the failure of the latest one.
        std::mutex done_lock;
        std::condition_variable done_cv;
        std::uint64_t done = 0;
        std::string failure;
        std::function<void(const std::string&)> tell;  // under done_lock
    };
    std::shared_ptr<VaultGate> _gate = std::make_shared<VaultGate>();
    std::optional<std::string> _access_token;
    std::optional<std::string> _refresh_token;
    std::optional<std::string> _email;
    std::uint64_t _generation = 0;
    std::string _last_failure;
    void _failed(std::string why);
    void _signed_out_locked();  // the session forgotten in this process; `_lock` held

    net::HttpResponse post(std::string_view path, const boost::json::object& body) const;
};

}  // namespace kc::session
