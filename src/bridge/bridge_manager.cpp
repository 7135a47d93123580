#include "bridge/bridge_manager.h"

#include "base/logging.h"

#include <boost/asio/this_coro.hpp>

namespace kc::bridge {

namespace asio = boost::asio;

BridgeManager::BridgeManager(asio::any_io_executor ex, std::shared_ptr<session::AuthState> auth,
                             config::Record& cfg, std::shared_ptr<net::HttpClient> http,
                             std::function<void()> on_state_change,
                             std::function<void()> on_auth_lost, ManagerTimings t)
    : _ex(ex),
      _auth(std::move(auth)),
      _cfg(cfg),
      _http(std::move(http)),
      _on_state_change(std::move(on_state_change)),
      _on_auth_lost(std::move(on_auth_lost)),
      _t(t),
      _stop(ex),
      _renew_stop(ex),
      _tasks(ex) {}

std::shared_ptr<MachineNode> BridgeManager::node() const {
    std::lock_guard l(_node_mu);
    return _node;
}

BridgeSummary BridgeManager::summary() const {
    const auto n = node();  // shared ownership: the node cannot go away while it is read
    BridgeSummary s;
    if (!n) return s;
    s.online = n->cloud_connected.load() ? 1 : 0;
    s.runtime = n->local_connected();
    s.runtime_version = n->runtime_version();
    return s;
}

asio::awaitable<void> BridgeManager::run() {
    // Cancellation from the caller ends the loop below like a stop; the tasks are still waited
    // for at the end.
    co_await asio::this_coro::throw_if_cancelled(false);
    _tasks.spawn(_token_renew_loop());
    for (;;) {
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (_stop.is_set() || cs.cancelled() != asio::cancellation_type::none) break;
        if (_auth->logged_in() && !node()) {
            auto n = std::make_shared<MachineNode>(_ex, _auth, _cfg, _http, _t.node);
            _tasks.spawn(n->run());
            {
                std::lock_guard l(_node_mu);
                _node = n;
            }
            logging::bridge().info("Nodo macchina avviato");
        }
        if (_on_state_change) _on_state_change();
        const bool stopped = co_await _stop.wait_for(_t.tick);
        if (stopped) break;
    }
    _renew_stop.set();
    stop_bridges();
    // A renewal under way is not waited out: its result would be dropped anyway.
    _tasks.cancel();
    co_await _tasks.wait();
}

void BridgeManager::stop_bridges() {
    std::shared_ptr<MachineNode> n;
    {
        std::lock_guard l(_node_mu);
        n = std::move(_node);
        _node.reset();
    }
    // The node's task stays in the manager's group until everything under it has ended.
    if (n) n->stop();
    if (_on_state_change) _on_state_change();
}

void BridgeManager::stop() { _stop.set(); }

void BridgeManager::wake() { _stop.nudge(); }

asio::awaitable<void> BridgeManager::_token_renew_loop() {
    for (;;) {
        const bool stopped = co_await _renew_stop.wait_for(_t.token_renew_interval);
        if (stopped) break;
        if (!_auth->logged_in()) continue;
        bool auth_failed = false, ok = false;
        try {
            auto auth = _auth;
            auto renew = [auth] { auth->refresh(); };
            co_await net::run_blocking(std::move(renew));
            ok = true;
        } catch (const session::AuthError&) {
            auth_failed = true;
        } catch (...) {
            // Anything else changes nothing; the next renewal comes at its time.
        }
        if (ok) logging::bridge().info("Access token rinnovato");
        if (auth_failed) {
            logging::bridge().warning("Rinnovo token fallito — richiesto nuovo login");
            stop_bridges();
            if (_on_auth_lost) _on_auth_lost();
        }
    }
}

}  // namespace kc::bridge
