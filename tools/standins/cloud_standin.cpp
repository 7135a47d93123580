#include "standins/cloud_standin.h"

#include "contracts/cloud.h"
#include "json/wire.h"

#include <boost/json.hpp>

namespace kc::standins {

namespace bj = boost::json;
namespace cloud = kc::contracts::cloud;

struct CloudStandIn::State {
    std::mutex mu;
    std::map<std::string, Account> accounts;
    std::map<std::string, std::string> refresh_tokens;  // token → e-mail
    std::map<std::string, std::string> mfa_tokens;      // challenge → e-mail
    std::set<std::string> access_tokens;
    int counter = 0;

    std::string next(const char* prefix) { return prefix + std::to_string(++counter); }

    Reply tokens_for(const std::string& email) {
        const std::string rt = next("rt-"), at = next("at-");
        refresh_tokens[rt] = email;
        access_tokens.insert(at);
        bj::object o{{cloud::M_ACCESS_TOKEN, at}, {cloud::M_REFRESH_TOKEN, rt}};
        if (accounts[email].email_in_reply) o[cloud::M_EMAIL] = email;
        return Reply::json(200, kc::json::write(o));
    }
};

namespace {

bj::object body_of(const Request& r) {
    auto v = kc::json::read_text(r.body);
    if (v && v->is_object()) return v->get_object();
    return {};
}

std::string text(const bj::object& o, std::string_view k) {
    const auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

CloudStandIn::CloudStandIn(Options options)
    : HttpStandIn(std::move(options)), _state(std::make_shared<State>()) {
    auto s = _state;
    route(std::string(cloud::LOGIN_PATH), [s](const Request& r) {
        const auto b = body_of(r);
        std::lock_guard l(s->mu);
        auto it = s->accounts.find(text(b, cloud::M_EMAIL));
        if (it == s->accounts.end() || it->second.password != text(b, cloud::M_PASSWORD))
            return Reply::json(401, R"({"detail": "Invalid credentials"})");
        if (it->second.mfa_code) {
            const std::string challenge = s->next("mfa-");
            s->mfa_tokens[challenge] = it->first;
            return Reply::json(200, kc::json::write(bj::object{
                                        {cloud::M_MFA_REQUIRED, true}, {cloud::M_MFA_TOKEN, challenge}}));
        }
        return s->tokens_for(it->first);
    });
    route(std::string(cloud::LOGIN_MFA_PATH), [s](const Request& r) {
        const auto b = body_of(r);
        std::lock_guard l(s->mu);
        auto it = s->mfa_tokens.find(text(b, cloud::M_MFA_TOKEN));
        if (it == s->mfa_tokens.end()) return Reply::json(401, R"({"detail": "Expired"})");
        const Account& a = s->accounts[it->second];
        if (!a.mfa_code || *a.mfa_code != text(b, cloud::M_CODE))
            return Reply::json(401, R"({"detail": "Invalid code"})");
        const std::string email = it->second;
        s->mfa_tokens.erase(it);
        return s->tokens_for(email);
    });
    route(std::string(cloud::REFRESH_PATH), [s](const Request& r) {
        const auto b = body_of(r);
        std::lock_guard l(s->mu);
        auto it = s->refresh_tokens.find(text(b, cloud::M_REFRESH_TOKEN));
        if (it == s->refresh_tokens.end()) return Reply::json(401, R"({"detail": "Expired"})");
        const std::string at = s->next("at-");
        s->access_tokens.insert(at);
        return Reply::json(200, kc::json::write(bj::object{{cloud::M_ACCESS_TOKEN, at},
                                                           {cloud::M_EMAIL, it->second}}));
    });
}

void CloudStandIn::add_account(const std::string& email, Account account) {
    std::lock_guard l(_state->mu);
    _state->accounts[email] = std::move(account);
}

void CloudStandIn::accept_refresh_token(const std::string& token, const std::string& email) {
    std::lock_guard l(_state->mu);
    _state->refresh_tokens[token] = email;
}

void CloudStandIn::revoke_refresh_token(const std::string& token) {
    std::lock_guard l(_state->mu);
    _state->refresh_tokens.erase(token);
}

std::set<std::string> CloudStandIn::access_tokens() const {
    std::lock_guard l(_state->mu);
    return _state->access_tokens;
}

}  // namespace kc::standins
