// The agent's sign-in to the cloud service: access token, refresh token and e-mail under one
// lock, the requests that obtain and renew them, resumption at start-up, logout.
#pragma once

#include "net/http_client.h"
#include "session/token_store.h"

#include <boost/json/object.hpp>

#include <cstdint>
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

    void login(const std::string& email, const std::string& password);
    void login_mfa(const std::string& mfa_token, const std::string& code);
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
    // Orders vault writes with the generation: its lock is taken before `_lock`, never held
    // across a request. Shared with a removal still queued after a logout.
    struct VaultGate {
        std::mutex lock;
        std::uint64_t saves = 0;  // tokens stored so far; written holding both locks
    };
    std::shared_ptr<VaultGate> _gate = std::make_shared<VaultGate>();
    std::optional<std::string> _access_token;
    std::optional<std::string> _refresh_token;
    std::optional<std::string> _email;
    std::uint64_t _generation = 0;
    std::string _last_failure;
    void _failed(std::string why);

    net::HttpResponse post(std::string_view path, const boost::json::object& body) const;
};

}  // namespace kc::session
