// The stand-in of the cloud service: the device sign-in, second factor and refresh endpoints
// with a few accounts, on plain HTTP or HTTPS. Tests may replace any route's reply.
#pragma once

#include "standins/http_standin.h"

#include <set>

namespace kc::standins {

struct Account {
    std::string password;
    std::optional<std::string> mfa_code;  // a second factor is asked when set
    bool email_in_reply = true;
};

class CloudStandIn : public HttpStandIn {
public:
    explicit CloudStandIn(Options options = {});

    void add_account(const std::string& email, Account account);
    // Refresh tokens the service accepts; sign-ins add theirs.
    void accept_refresh_token(const std::string& token, const std::string& email);
    void revoke_refresh_token(const std::string& token);
    std::set<std::string> access_tokens() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace kc::standins
