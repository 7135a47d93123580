#include "standins/cloud_standin.h"

#include "contracts/cloud.h"
#include "json/wire.h"

#include <boost/json.hpp>

#include <condition_variable>
#include <fstream>
#include <iterator>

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

    mutable std::condition_variable cv;
    std::vector<RelayConnection> relays;
    std::vector<std::shared_ptr<WsPeer>> peers;
    std::vector<std::chrono::steady_clock::time_point> attempts;
    std::optional<unsigned> refuse;
    std::string device_targets = "[]";
    bool keep_messages = true;

    // The demo's viewers, by id.
    bool viewers_on = false;
    int viewer_counter = 0;
    std::vector<std::pair<std::string, std::shared_ptr<WsPeer>>> viewers;
    // The node's last runtimeInfo and detectedDevices, for a viewer that joins later.
    std::map<std::string, std::string> node_state;

    // Under `mu`.
    std::shared_ptr<WsPeer> open_relay() const {
        for (std::size_t i = relays.size(); i-- > 0;)
            if (relays[i].open) return peers[i];
        return nullptr;
    }
    std::vector<std::shared_ptr<WsPeer>> all_viewers() const {
        std::vector<std::shared_ptr<WsPeer>> out;
        for (const auto& v : viewers) out.push_back(v.second);
        return out;
    }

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
            return Reply::json(200, kc::json::write(bj::object{{cloud::M_MFA_REQUIRED, true},
                                                               {cloud::M_MFA_TOKEN, challenge}}));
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

    // The account's device targets: none, unless a test replaces this route.
    route(std::string(cloud::DEVICE_TARGETS_PATH), [s](const Request&) {
        std::lock_guard l(s->mu);
        return Reply::json(200, s->device_targets);
    });

    WsHandlers relay;
    relay.accept = [s](const Request&) -> unsigned {
        std::lock_guard l(s->mu);
        s->attempts.push_back(std::chrono::steady_clock::now());
        s->cv.notify_all();
        return s->refuse ? *s->refuse : 101u;
    };
    relay.on_open = [s](std::shared_ptr<WsPeer> peer) {
        std::vector<std::pair<std::string, std::shared_ptr<WsPeer>>> viewers;
        {
            std::lock_guard l(s->mu);
            RelayConnection c;
            c.request = peer->request;
            c.opened_at = std::chrono::steady_clock::now();
            s->relays.push_back(std::move(c));
            s->peers.push_back(peer);
            s->cv.notify_all();
            if (!s->viewers_on) return;
            viewers = s->viewers;
        }
        for (const auto& [id, viewer] : viewers) {
            viewer->send(R"({"type": "nodeStatus", "online": true})");
            peer->send(kc::json::write(bj::object{{"type", "viewerJoined"}, {"_vid", id}}));
        }
    };
    relay.on_message = [s](WsPeer& peer, bool text, std::string data) {
        std::vector<std::shared_ptr<WsPeer>> to;
        {
            std::lock_guard l(s->mu);
            if (s->viewers_on) {
                // An answer for one viewer goes to that viewer only.
                std::optional<std::string> vid;
                if (text) {
                    auto v = kc::json::read_text(data);
                    if (v && v->is_object()) {
                        const auto& o = v->get_object();
                        if (const auto* id = o.if_contains("_vid"); id && id->is_string())
                            vid = std::string(id->get_string());
                        const auto* type = o.if_contains("type");
                        if (type && type->is_string() &&
                            (type->get_string() == "runtimeInfo" ||
                             type->get_string() == "detectedDevices"))
                            s->node_state[std::string(type->get_string())] = data;
                    }
                }
                for (const auto& [id, viewer] : s->viewers)
                    if (!vid || *vid == id) to.push_back(viewer);
            }
            if (s->keep_messages) {
                for (std::size_t i = 0; i < s->peers.size(); ++i) {
                    if (s->peers[i].get() == &peer) s->relays[i].received.push_back({text, data});
                }
            }
            s->cv.notify_all();
        }
        for (auto& viewer : to) viewer->send(data, text);
    };
    relay.on_close = [s](WsPeer& peer, std::optional<int> code) {
        std::vector<std::shared_ptr<WsPeer>> viewers;
        bool online = false;
        {
            std::lock_guard l(s->mu);
            for (std::size_t i = 0; i < s->peers.size(); ++i) {
                if (s->peers[i].get() == &peer) {
                    s->relays[i].open = false;
                    s->relays[i].close_code = code;
                    s->relays[i].closed_at = std::chrono::steady_clock::now();
                }
            }
            s->cv.notify_all();
            if (s->viewers_on) viewers = s->all_viewers();
            online = s->open_relay() != nullptr;
        }
        for (auto& viewer : viewers)
            viewer->send(std::string(R"({"type": "nodeStatus", "online": )") +
                         (online ? "true" : "false") + "}");
    };
    ws_route(std::string(cloud::RELAY_PATH), std::move(relay));
}

std::size_t CloudStandIn::relay_count() const {
    std::lock_guard l(_state->mu);
    return _state->relays.size();
}

RelayConnection CloudStandIn::relay(std::size_t i) const {
    std::lock_guard l(_state->mu);
    return _state->relays.at(i);
}

std::vector<std::chrono::steady_clock::time_point> CloudStandIn::relay_attempts() const {
    std::lock_guard l(_state->mu);
    return _state->attempts;
}

bool CloudStandIn::wait_relay_count(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock l(_state->mu);
    return _state->cv.wait_for(l, limit, [&] { return _state->relays.size() >= n; });
}

bool CloudStandIn::wait_relay_messages(std::size_t i, std::size_t n,
                                       std::chrono::milliseconds limit) const {
    std::unique_lock l(_state->mu);
    return _state->cv.wait_for(l, limit, [&] {
        return _state->relays.size() > i && _state->relays[i].received.size() >= n;
    });
}

bool CloudStandIn::wait_relay_closed(std::size_t i, std::chrono::milliseconds limit) const {
    std::unique_lock l(_state->mu);
    return _state->cv.wait_for(
        l, limit, [&] { return _state->relays.size() > i && !_state->relays[i].open; });
}

std::shared_ptr<WsPeer> CloudStandIn::peer(std::size_t i) const {
    std::lock_guard l(_state->mu);
    return _state->peers.at(i);
}

void CloudStandIn::relay_send(std::size_t i, std::string data, bool text) {
    peer(i)->send(std::move(data), text);
}
void CloudStandIn::relay_close(std::size_t i, int code) { peer(i)->close(code); }
void CloudStandIn::relay_silent(std::size_t i) { peer(i)->go_silent(); }
void CloudStandIn::relay_hold_reads(std::size_t i, bool hold) { peer(i)->hold_reads(hold); }
void CloudStandIn::relay_drop(std::size_t i) { peer(i)->drop(); }

void CloudStandIn::relay_refuse(std::optional<unsigned> status) {
    std::lock_guard l(_state->mu);
    _state->refuse = status;
}

void CloudStandIn::set_device_targets(std::string json_list) {
    std::lock_guard l(_state->mu);
    _state->device_targets = std::move(json_list);
}

void CloudStandIn::keep_relay_messages(bool keep) {
    std::lock_guard l(_state->mu);
    _state->keep_messages = keep;
}

std::size_t CloudStandIn::viewer_count() const {
    std::lock_guard l(_state->mu);
    return _state->viewers.size();
}

void CloudStandIn::serve_viewers(const std::filesystem::path& page_dir) {
    // Read at every request, so an edited page shows at the next reload. Only these names.
    const std::pair<const char*, const char*> files[] = {{"index.html", "text/html; charset=utf-8"},
                                                         {"viewer.js", "text/javascript; charset=utf-8"},
                                                         {"viewer.css", "text/css; charset=utf-8"}};
    for (const auto& [name, type] : files) {
        const auto file = page_dir / name;
        const std::string content_type = type;
        auto serve = [file, content_type](const Request&) {
            std::ifstream in(file, std::ios::binary);
            if (!in) return Reply{.status = 404, .body = "not found"};
            std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return Reply{.status = 200,
                         .body = std::move(body),
                         .headers = {{"Content-Type", content_type}, {"Cache-Control", "no-store"}}};
        };
        route(std::string("/") + name, serve);
        if (std::string(name) == "index.html") route("/", serve);
    }

    auto s = _state;
    {
        std::lock_guard l(s->mu);
        s->viewers_on = true;
    }
    WsHandlers viewer;
    viewer.on_open = [s](std::shared_ptr<WsPeer> peer) {
        std::shared_ptr<WsPeer> relay;
        std::string id;
        std::map<std::string, std::string> known;
        {
            std::lock_guard l(s->mu);
            id = "viewer-" + std::to_string(++s->viewer_counter);
            s->viewers.emplace_back(id, peer);
            relay = s->open_relay();
            known = s->node_state;
        }
        peer->send(std::string(R"({"type": "nodeStatus", "online": )") +
                   (relay ? "true" : "false") + "}");
        if (relay)
            for (const auto& [type, message] : known) peer->send(message);
        if (relay) relay->send(kc::json::write(bj::object{{"type", "viewerJoined"}, {"_vid", id}}));
    };
    viewer.on_message = [s](WsPeer& peer, bool, std::string data) {
        std::shared_ptr<WsPeer> relay, self;
        std::string id;
        {
            std::lock_guard l(s->mu);
            for (const auto& [vid, v] : s->viewers)
                if (v.get() == &peer) {
                    id = vid;
                    self = v;
                }
            relay = s->open_relay();
        }
        if (!self) return;
        auto v = kc::json::read_text(data);
        if (!v || !v->is_object()) {
            self->send(R"({"type": "error", "error": "messaggio non valido: serve un oggetto JSON"})");
            return;
        }
        if (!relay) {
            self->send(R"({"type": "error", "error": "nodo offline: richiesta non inoltrata"})");
            return;
        }
        bj::object o = std::move(v->get_object());
        o.erase("_vid");
        o["_vid"] = id;  // the relay names the viewer that asked
        relay->send(kc::json::write(o));
    };
    viewer.on_close = [s](WsPeer& peer, std::optional<int>) {
        std::lock_guard l(s->mu);
        for (auto it = s->viewers.begin(); it != s->viewers.end(); ++it)
            if (it->second.get() == &peer) {
                s->viewers.erase(it);
                break;
            }
    };
    ws_route("/ws/viewer", std::move(viewer));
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

std::map<std::string, std::string> CloudStandIn::refresh_tokens() const {
    std::lock_guard l(_state->mu);
    return _state->refresh_tokens;
}

}  // namespace kc::standins
