// The stand-in of the cloud service: the device sign-in, second factor and refresh endpoints
// with a few accounts, on plain HTTP or HTTPS. Tests may replace any route's reply.
#pragma once

#include <filesystem>

#include "standins/http_standin.h"

#include <map>
#include <set>

namespace kc::standins {

struct Account {
    std::string password;
    std::optional<std::string> mfa_code;  // a second factor is asked when set
    bool email_in_reply = true;
};

struct RelayMessage {
    bool text = true;
    std::string data;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

struct RelayConnection {
    Request request;  // the opening handshake: path, query and headers
    std::vector<RelayMessage> received;
    bool open = true;
    std::optional<int> close_code;  // the agent's close code, when it sent one
    std::chrono::steady_clock::time_point opened_at, closed_at;
};

class CloudStandIn : public HttpStandIn {
  public:
    explicit CloudStandIn(Options options = {});

    void add_account(const std::string& email, Account account);
    // Refresh tokens the service accepts; sign-ins add theirs.
    void accept_refresh_token(const std::string& token, const std::string& email);
    void revoke_refresh_token(const std::string& token);
    std::set<std::string> access_tokens() const;
    // Refresh tokens it accepts now, each with its account's e-mail.
    std::map<std::string, std::string> refresh_tokens() const;

    // The relay: every connection the agent opened, in order.
    std::size_t relay_count() const;
    RelayConnection relay(std::size_t i) const;
    // Times of every opening handshake, also refused ones.
    std::vector<std::chrono::steady_clock::time_point> relay_attempts() const;
    bool wait_relay_count(std::size_t n, std::chrono::milliseconds limit) const;
    bool wait_relay_messages(std::size_t i, std::size_t n, std::chrono::milliseconds limit) const;
    bool wait_relay_closed(std::size_t i, std::chrono::milliseconds limit) const;
    void relay_send(std::size_t i, std::string data, bool text = true);
    void relay_close(std::size_t i, int code);
    void relay_silent(std::size_t i);
    void relay_hold_reads(std::size_t i, bool hold);
    void relay_drop(std::size_t i);
    // Refuses every opening handshake with this HTTP status (nothing: accept again).
    void relay_refuse(std::optional<unsigned> status);

    // The device-targets list the service hands out (default: an empty list).
    void set_device_targets(std::string json_list);
    // A long run keeps no copy of what the relay links carry.
    void keep_relay_messages(bool keep);

    // The viewer side of the relay, for the demo: the page in `page_dir` at "/", and viewers
    // on "/ws/viewer". A viewer's messages go to the newest open relay link with "_vid" set to
    // that viewer's id; a joining viewer (and every viewer when a relay link opens) is
    // announced with "viewerJoined"; the node's answers that carry a "_vid" go to that viewer
    // only, everything else to all. "nodeStatus" tells the viewers whether a node is online.
    void serve_viewers(const std::filesystem::path& page_dir);
    std::size_t viewer_count() const;

    struct State;

  private:
    std::shared_ptr<WsPeer> peer(std::size_t i) const;
    std::shared_ptr<State> _state;
};

}  // namespace kc::standins
