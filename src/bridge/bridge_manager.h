// Owns the life of the machine node: starts one while a session exists, stops it at logout or
// when the token cannot be renewed, renews the token every 20 hours, and summarises the state
// for the tray.
#pragma once

#include "bridge/machine_node.h"

#include <functional>

namespace kc::bridge {

inline constexpr Ms TOKEN_RENEW_INTERVAL = std::chrono::hours(20);
inline constexpr Ms MANAGER_TICK = 5s;

struct ManagerTimings {
    Ms tick = MANAGER_TICK;
    Ms token_renew_interval = TOKEN_RENEW_INTERVAL;
    NodeTimings node;
};

struct BridgeSummary {
    int online = 0;
    bool runtime = false;
    std::optional<std::string> runtime_version;
};

class BridgeManager {
  public:
    BridgeManager(boost::asio::any_io_executor ex, std::shared_ptr<session::AuthState> auth,
                  config::Record& cfg, std::shared_ptr<net::HttpClient> http,
                  std::function<void()> on_state_change, std::function<void()> on_auth_lost,
                  ManagerTimings timings = {});

    // Runs on the bridge loop until `stop` (or a cancellation); it returns once the node and
    // every other task of the manager have ended.
    boost::asio::awaitable<void> run();
    // Stops and forgets the node; on the bridge loop.
    void stop_bridges();
    // Asks `run` to end; from any thread.
    void stop();
    // A session has begun (a sign-in, a resumption): the next tick comes now, so the node starts
    // at once rather than up to a tick later. From any thread.
    void wake();
    // From any thread, at any time.
    BridgeSummary summary() const;

    // The current node (tests, and the summary's own read).
    std::shared_ptr<MachineNode> node() const;

  private:
    boost::asio::any_io_executor _ex;
    std::shared_ptr<session::AuthState> _auth;
    config::Record& _cfg;
    std::shared_ptr<net::HttpClient> _http;
    std::function<void()> _on_state_change;
    std::function<void()> _on_auth_lost;
    ManagerTimings _t;
    net::StopEvent _stop;
    net::StopEvent _renew_stop;

    mutable std::mutex _node_mu;  // guards the pointer only, for the summary
    std::shared_ptr<MachineNode> _node;
    // The renewal loop and every node's task; `run` returns once all have ended.
    net::TaskGroup _tasks;

    boost::asio::awaitable<void> _token_renew_loop();
};

}  // namespace kc::bridge
