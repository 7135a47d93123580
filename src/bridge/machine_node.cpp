#include "bridge/machine_node.h"

#include "bridge/audit.h"

#include "base/logging.h"
#include "base/version.h"
#include "bridge/protocol.h"
#include "contracts/cloud.h"
#include "contracts/runtime.h"
#include "json/wire.h"

#include <boost/asio/use_awaitable.hpp>

namespace kc::bridge {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace cloud = kc::contracts::cloud;
namespace rt = kc::contracts::runtime;

namespace {
const logging::Logger& log() { return logging::bridge(); }
}  // namespace

MachineNode::MachineNode(asio::any_io_executor ex, std::shared_ptr<session::AuthState> auth,
                         config::Record& cfg, std::shared_ptr<net::HttpClient> http, NodeTimings t)
    : _ex(ex),
      _auth(std::move(auth)),
      _cfg(cfg),
      _http(std::move(http)),
      _local_http(std::make_shared<net::HttpClient>(_http->tls())),
      _t(t),
      _stop(ex),
      _tasks(ex) {
    try {
        _node_id = config::machine_node_id(_cfg);
    } catch (const std::exception& e) {
        // The new id is in the record already: this node uses it, and the next one tries the
        // save again.
        const auto* id = _cfg.if_contains("machine_node_id");
        _node_id = id && id->is_string() ? std::string(id->get_string()) : std::string();
        log().warning("Impossibile salvare l'id del nodo: %s", e.what());
    }
    _name = config::machine_node_name();
}

std::optional<std::string> MachineNode::runtime_version() const {
    std::lock_guard l(_version_mu);
    return _runtime_version_text;
}

MachineNode::Report MachineNode::report() const {
    std::lock_guard l(_version_mu);
    return _report;
}

void MachineNode::_set_runtime_version(std::optional<bj::value> v) {
    std::optional<std::string> text;
    if (v && !v->is_null())
        text = v->is_string() ? std::string(v->get_string()) : kc::json::write(*v);
    _runtime_version = std::move(v);
    std::lock_guard l(_version_mu);
    _runtime_version_text = std::move(text);
}

asio::awaitable<void> MachineNode::run() {
    auto self = shared_from_this();
    _tasks.spawn(_cloud_loop());
    _tasks.spawn(_discovery_loop());
    _tasks.spawn(_ping_loop());
    _tasks.spawn(_device_scan_loop());
    _tasks.spawn(_change_loop());
    co_await _tasks.wait();
}

void MachineNode::stop() {
    _stop.set();
    net::post_from_any_thread(_ex, [self = shared_from_this()] {
        if (self->_target_stop) self->_target_stop->set();
        for (auto* link : {&self->_cloud_ws, &self->_local_ws}) {
            if (auto l = *link) l->close_now();
        }
        // Ends connection attempts and requests under way, whatever their time limits.
        self->_tasks.cancel();
    });
}

asio::awaitable<bool> MachineNode::_send_cloud(std::string message, bool text) {
    auto link = _cloud_ws;
    if (!link) co_return false;
    const bool ok = co_await link->send(std::move(message), text);
    co_return ok;
}

asio::awaitable<void> MachineNode::_push_runtime_info() {
    std::string info = runtime_info(_project_id, _project_name, _runtime_version);
    co_await _send_cloud(std::move(info));
}

asio::awaitable<void> MachineNode::_cloud_loop() {
    auto self = shared_from_this();
    Ms backoff = _t.reconnect_first;
    while (!_stop.is_set()) {
        const auto token = _auth->access_token();
        if (!token || token->empty()) {
            co_await _stop.wait_for(_t.token_wait);
            continue;
        }
        const std::string url = relay_address(_auth->api_base, _node_id, _name, version::VERSION);
        net::WsOptions options;
        options.max_message = cloud::RELAY_MAX_MESSAGE;
        options.idle_timeout = _t.relay_idle_timeout;
        options.handshake_timeout = _t.handshake_timeout;
        options.proxy = _http->proxy();
        net::Headers headers = {
            {std::string(cloud::AUTH_HEADER), std::string(cloud::BEARER_PREFIX) + *token}};

        std::shared_ptr<net::WsLink> link;
        try {
            link = co_await net::WsLink::open(url, std::move(headers), _http->tls(), options);
        } catch (const std::exception& e) {
            log().debug("Relay non raggiungibile: %s", e.what());
            _update_report([&](Report& r) {
                r.last_relay_failure = std::string("relay non raggiungibile: ") + e.what();
            });
        }
        std::optional<int> refused;
        if (link) {
            if (_stop.is_set()) {
                link->close_now();
                break;
            }
            _cloud_ws = link;
            cloud_connected = true;
            _update_report([](Report& r) { r.relay_since = std::chrono::system_clock::now(); });
            backoff = _t.reconnect_first;
            log().info("Relay cloud connesso (nodo %s)", _node_id.substr(0, 8));
            co_await _push_runtime_info();
            co_await _send_detected_devices();
            std::string lost_reason;
            for (;;) {
                std::optional<net::WsMessage> msg;
                try {
                    msg = co_await link->read();
                } catch (const net::WsClosed& e) {
                    lost_reason = e.what();
                    if (!_stop.is_set())
                        _update_report([&](Report& r) {
                            r.last_relay_failure = std::string("relay chiuso: ") + e.what();
                        });
                    const int code = e.close_code.value_or(0);
                    if (code == cloud::CLOSE_TOKEN_EXPIRED || code == cloud::CLOSE_TOKEN_FORBIDDEN)
                        refused = code;
                    else if (!_stop.is_set() && code != 1000 && code != 1001)
                        log().debug("Relay chiuso: %s", e.what());
                } catch (const std::exception& e) {
                    lost_reason = e.what();
                    if (!_stop.is_set()) log().debug("Relay chiuso: %s", e.what());
                }
                if (!msg) break;
                try {
                    co_await _on_cloud_message(std::move(*msg));
                } catch (const std::exception& e) {
                    // One message never ends the link.
                    log().debug("Messaggio relay non gestito: %s", e.what());
                }
            }
            link->close_now();
            if (_stop.is_set()) {
                _cloud_ws.reset();
                cloud_connected = false;
                break;
            }
            log().info("Relay cloud perso: %s",
                       lost_reason.empty() ? std::string("collegamento chiuso") : lost_reason);
            if (refused) {
                log().info("Relay ha rifiutato il token (%s), rinnovo", *refused);
                bool failed = false;
                try {
                    auto auth = _auth;
                    auto renew = [auth] { auth->refresh(); };
                    co_await net::run_blocking(std::move(renew));
                } catch (...) {
                    failed = true;
                }
                if (failed) log().warning("Refresh fallito — serve nuovo login");
            }
        }
        _cloud_ws.reset();
        cloud_connected = false;
        _update_report([](Report& r) { r.relay_since.reset(); });
        // A link that ended just after a network change (its check found it dead) is reopened
        // at once, the back-off started over.
        if (_changed_at &&
            std::chrono::steady_clock::now() - *_changed_at < 2 * _t.network_check_timeout) {
            _changed_at.reset();
            _network_changed = false;
            backoff = _t.reconnect_first;
            continue;
        }
        const bool stopped = co_await _stop.wait_for(backoff);
        if (stopped) break;
        // After a network change the next attempt is now, and the back-off starts over.
        backoff = std::exchange(_network_changed, false) ? _t.reconnect_first
                                                         : std::min(backoff * 2, _t.reconnect_max);
    }
}

asio::awaitable<void> MachineNode::_change_loop() {
    auto self = shared_from_this();
    std::unique_ptr<net::AddressWatch> watch;
    if (_t.address_changes) {
        watch = _t.address_changes(_ex, [weak = weak_from_this()] {
            if (auto node = weak.lock()) node->_on_network_change("indirizzi cambiati");
        });
    }
    using SystemClock = std::chrono::system_clock;
    auto wall = SystemClock::now();
    auto mono = std::chrono::steady_clock::now();
    while (!_stop.is_set()) {
        const bool stopped = co_await _stop.wait_for(_t.clock_check_interval);
        if (stopped) break;
        const auto wall_now = SystemClock::now();
        const auto mono_now = std::chrono::steady_clock::now();
        // Asleep, the monotonic clock stands still (or the wall clock was set): links opened
        // before may be dead without a word.
        const auto gap = (wall_now - wall) - (mono_now - mono);
        if (gap > CLOCK_JUMP || gap < -CLOCK_JUMP)
            _on_network_change("ripresa dalla sospensione o orologio cambiato");
        wall = wall_now;
        mono = mono_now;
    }
}

void MachineNode::_on_network_change(const char* why) {
    if (_stop.is_set()) return;
    log().info("Rete cambiata (%s): verifica dei collegamenti", why);
    // A healthy link answers the check's ping and stays; a dead one ends within the limit.
    for (auto* link : {&_cloud_ws, &_local_ws})
        if (auto l = *link) l->check(_t.network_check_timeout);
    // Waits under way (the relay's back-off, discovery) end now: their next attempt is at once.
    _network_changed = true;
    _changed_at = std::chrono::steady_clock::now();
    _stop.nudge();
}

asio::awaitable<void> MachineNode::_ping_loop() {
    auto self = shared_from_this();
    for (;;) {
        const bool stopped = co_await _stop.wait_for(_t.ping_interval);
        if (stopped) break;
        std::string ping(PING);
        co_await _send_cloud(std::move(ping));
    }
}

asio::awaitable<void> MachineNode::_on_cloud_message(net::WsMessage raw) {
    auto parsed = raw.text ? kc::json::read_text(raw.data) : kc::json::read_binary(raw.data);
    if (!parsed || !parsed->is_object()) co_return;
    const bj::object& msg = parsed->get_object();
    const bj::value* type = msg.if_contains("type");
    if (type == nullptr || !type->is_string()) co_return;
    const std::string_view t = type->get_string();
    if (in_forward_set(t)) {
        if (_t.control && is_plant_command(t)) {
            bool ask = false;
            if (!_t.control->admit_command(ask)) {
                if (_t.audit)
                    _journal(audit_refused_command(msg, _t.control->state().in_force,
                                                   std::chrono::system_clock::now()));
                if (ask) _tasks.spawn(_t.control->ask_for_control(control_question(msg)));
                co_return;
            }
        }
        const bool delivered = _local_ws && _forward_to_runtime(kc::json::write(*parsed));
        if (_t.audit) _journal(audit_command(msg, delivered, std::chrono::system_clock::now()));
        co_return;
    }
    if (t == "viewerJoined" || t == "getProject") {
        co_await _send_snapshot(msg.if_contains("_vid"));
        co_return;
    }
    // A scan or a deploy holds nothing up: each is a task of its own, and several may run.
    if (t == "scanNetwork") {
        _tasks.spawn(_handle_scan_network(msg));
    } else if (t == "deployProject") {
        _tasks.spawn(_handle_deploy(msg));
    }
}

void MachineNode::_journal(std::string line) const {
    if (_t.audit) _t.audit->append(std::move(line));
}

bool MachineNode::_forward_to_runtime(std::string command) {
    Outbox& box = _outbox;
    if (box.link != _local_ws) {
        // A new link: what waited for the old one went with it, and the old one's writer (if
        // it still waits on that link) ends by itself when it sees the change.
        box.commands.clear();
        box.bytes = 0;
        box.link = _local_ws;
        box.writing = false;
        box.given_up = false;
    }
    if (box.given_up) return false;  // closed as stuck; its task has not seen the end yet
    if (box.commands.size() + 1 > _t.outbox_max_commands ||
        box.bytes + command.size() > _t.outbox_max_bytes) {
        log().warning(
            "Il runtime locale non legge i comandi (%d in attesa, %d byte): "
            "collegamento chiuso, verrà riaperto",
            static_cast<int>(box.commands.size()), static_cast<int>(box.bytes));
        box.commands.clear();
        box.bytes = 0;
        box.given_up = true;
        // The local link task sees its read end and discovery opens a new link.
        if (auto link = box.link) link->close_now();
        return false;
    }
    box.bytes += command.size();
    box.commands.push_back(std::move(command));
    if (!box.writing) {
        box.writing = true;
        _tasks.spawn(_write_outbox(box.link));
    }
    return true;
}

asio::awaitable<void> MachineNode::_write_outbox(std::shared_ptr<net::WsLink> link) {
    auto self = shared_from_this();
    Outbox& box = _outbox;
    // Sends in order until nothing waits for this link; the link sends one message at a time.
    while (box.link == link && !box.commands.empty()) {
        std::string command = std::move(box.commands.front());
        box.commands.pop_front();
        box.bytes -= command.size();
        const bool ok = co_await link->send(std::move(command), true);
        if (!ok) break;  // the link is gone: its task notices, and what waits goes with it
    }
    if (box.link == link) {
        box.writing = false;
        if (!link->is_open()) {
            box.commands.clear();
            box.bytes = 0;
        }
    }
}

asio::awaitable<void> MachineNode::_send_snapshot(const bj::value* vid_in) {
    auto link = _cloud_ws;  // every message of this snapshot goes on this link
    if (!link) co_return;
    std::optional<bj::value> vid_copy;
    if (const bj::value* counted = counting_vid(vid_in)) vid_copy = *counted;
    const bj::value* vid = vid_copy ? &*vid_copy : nullptr;
    if (!_runtime_port) {
        std::string message = no_project(vid);
        co_await link->send(std::move(message));
        co_return;
    }
    const FetchedProject fetched = co_await _fetch_project(_runtime_host, *_runtime_port);
    if (fetched.project) {
        std::string message = snapshot_message("project", "project", *fetched.project, vid);
        const bool ok = co_await link->send(std::move(message));
        if (!ok) co_return;
    }
    // Each cache part is written at the moment its message goes out, with every frame read
    // before then folded in.
    using Contents = RuntimeCache::Contents;
    std::string tags = co_await _cache.read_settled(
        [&](const Contents& c) { return snapshot_tags(c._values, vid); });
    bool ok = co_await link->send(std::move(tags));
    if (!ok) co_return;
    std::string alarms = co_await _cache.read_settled([&](const Contents& c) {
        return snapshot_message(rt::FRAME_ALARMS, rt::M_ACTIVE, c._alarms, vid);
    });
    ok = co_await link->send(std::move(alarms));
    if (!ok) co_return;
    std::string drivers = co_await _cache.read_settled([&](const Contents& c) {
        return snapshot_message(rt::FRAME_DRIVERS, rt::M_STATUS, c._drivers_status, vid);
    });
    co_await link->send(std::move(drivers));
}

}  // namespace kc::bridge
