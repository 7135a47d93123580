// Local side of the node: which runtime it follows, the local link to it, the frame pump and
// the runtime cache.
#include "bridge/machine_node.h"

#include "base/logging.h"
#include "contracts/runtime.h"
#include "json/wire.h"
#include "net/percent.h"

#include <limits>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kc::bridge {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace rt = kc::contracts::runtime;

namespace {
const logging::Logger& log() { return logging::bridge(); }
}  // namespace

std::vector<int> MachineNode::_scan_ports() const {
    return discovery::configured_ports(_cfg.if_contains("scan_ports"));
}

void MachineNode::_report_project() {
    const auto& shown = _project_name && !_project_name->is_null() ? _project_name : _project_id;
    std::optional<std::string> text;
    if (shown && !shown->is_null())
        text = shown->is_string() ? std::string(shown->get_string()) : kc::json::write(*shown);
    _update_report([&](Report& r) { r.project = std::move(text); });
}

void MachineNode::_clear_runtime_state() {
    _project_id.reset();
    _project_name.reset();
    _report_project();
    _set_runtime_version(std::nullopt);
    _cache.clear();
}

asio::awaitable<void> MachineNode::_discovery_loop() {
    auto self = shared_from_this();
    while (!_stop.is_set()) {
        std::vector<discovery::LocalRuntime> found;
        try {
            std::vector<int> ports = _scan_ports();
            found =
                co_await discovery::discover(std::move(ports), _local_http, _t.discovery_sources);
        } catch (...) {
            found.clear();  // a failed pass counts as finding nothing
        }
        if (_stop.is_set()) break;
        std::string host = "127.0.0.1";
        std::optional<int> port;
        if (!found.empty()) {
            host = found.front().host;
            port = found.front().port;
        }
        if (host != _runtime_host || port != _runtime_port) {
            _runtime_host = host;
            _runtime_port = port;
            if (_target_stop) _target_stop->set();
            _target_stop = std::make_shared<net::StopEvent>(_ex);
            if (auto link = _local_ws) {
                // Its reader sees the runtime's answer and ends the link, so the runtime has let
                // go of it before the next one opens; one that does not answer is cut.
                auto ended = _local_ws_ended;
                co_await link->close(1000);
                if (ended) co_await ended->wait_for(_t.local_close_wait);
                link->close_now();
            }
            // Every change of target forgets the previous runtime's project and values, so a
            // snapshot never mixes two projects.
            _clear_runtime_state();
            if (port) {
                _tasks.spawn(_local_loop(host, *port, _target_stop));
            }
            co_await _push_runtime_info();
        } else if (port && _local_ws) {
            const auto before = _project_id;
            co_await _refresh_project(host, *port);
            if (before != _project_id) co_await _push_runtime_info();
        }
        const bool stopped =
            co_await _stop.wait_for(port ? _t.discovery_interval : _t.discovery_interval_idle);
        if (stopped) break;
    }
}

asio::awaitable<void> MachineNode::_local_loop(std::string host, int port,
                                               std::shared_ptr<net::StopEvent> target) {
    auto self = shared_from_this();
    if (!_local_task_ended)
        _local_task_ended =
            std::make_shared<asio::steady_timer>(_ex, asio::steady_timer::time_point::max());
    auto ended = _local_task_ended;
    while (_local_task_active) {
        boost::system::error_code ignored;
        co_await ended->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    _local_task_active = true;
    struct Slot {
        MachineNode* node;
        std::shared_ptr<asio::steady_timer> ended;
        ~Slot() {
            node->_local_task_active = false;
            ended->cancel();  // the next task may go
        }
    } slot{this, ended};

    Ms backoff = _t.reconnect_first;
    auto current = [&] { return !_stop.is_set() && !target->is_set(); };
    while (current()) {
        net::WsOptions options;
        options.max_message = rt::MAX_FRAME;
        options.handshake_timeout = _t.local_handshake_timeout;
        options.idle_timeout = _t.relay_idle_timeout;
        // A runtime given up has this long to answer the close, whatever it is doing.
        options.close_timeout = _t.local_close_wait;
        const std::string url =
            "ws://" + host + ":" + std::to_string(port) + std::string(rt::LIVE_PATH);
        std::shared_ptr<net::WsLink> link;
        try {
            net::Headers none;
            std::shared_ptr<boost::asio::ssl::context> no_tls;
            link = co_await net::WsLink::open(url, std::move(none), std::move(no_tls), options);
        } catch (const std::exception& e) {
            if (current()) log().debug("Runtime locale non raggiungibile: %s", e.what());
        }
        if (link) {
            // The target may have moved while this link was opening: one link, for the
            // current target only.
            if (!current() || _local_ws) {
                // Said goodbye properly, so the runtime has let go of it before the next one.
                co_await link->close(1000);
                link->close_now();
                break;
            }
            _local_ws = link;
            _local_ws_ended = std::make_shared<net::StopEvent>(_ex);
            _local_connected = true;
            _told_change();
            backoff = _t.reconnect_first;
            log().info("Runtime locale connesso (%s:%s)", host, port);
            const bool current_target = co_await _refresh_project(host, port);
            if (current_target) co_await _push_runtime_info();
            for (;;) {
                std::optional<net::WsLink::View> frame;
                try {
                    frame = co_await link->read_view();
                } catch (const net::WsClosed& e) {
                    const int code = e.close_code.value_or(0);
                    if (current() && code != 1000 && code != 1001)
                        log().debug("Runtime locale non raggiungibile: %s", e.what());
                } catch (const std::exception& e) {
                    if (current()) log().debug("Runtime locale non raggiungibile: %s", e.what());
                }
                if (!frame) break;
                // The cache first; a big frame is read on the cache's thread while it goes up.
                if (const auto kind = _update_cache(*frame))
                    co_await _cache.update(frame->data, frame->text, *kind);
                // The very same bytes and kind go up, straight from the read buffer, which
                // holds them because the next frame waits for this send.
                if (auto cloud = _cloud_ws) co_await cloud->send_view(frame->data, frame->text);
            }
            link->close_now();
            if (_local_ws == link) {
                _local_ws.reset();
                _local_ws_ended->set();
                _local_ws_ended.reset();
                _local_connected = false;
                _told_change();
            }
        }
        if (!current()) break;
        // Ended at once by a change of target as well as by the node's stop.
        const bool ended_target = co_await target->wait_for(backoff);
        if (ended_target) break;
        backoff = std::min(backoff * 2, _t.reconnect_max);
    }
}

std::optional<RuntimeCache::Kind> MachineNode::_update_cache(const net::WsLink::View& frame) {
    return _cache.update_now(frame.data, frame.text);
}

bool MachineNode::_is_target(const std::string& host, int port) const {
    return _runtime_port == port && _runtime_host == host;
}

asio::awaitable<bool> MachineNode::_refresh_project(std::string host, int port) {
    FetchedProject f = co_await _fetch_project(host, port);
    // The target may have moved during the fetch: what a former target said is dropped.
    if (!_is_target(host, port)) co_return false;
    _project_id = std::move(f.id);
    _project_name.reset();
    if (f.project && f.project->is_object()) {
        if (const bj::value* name = f.project->get_object().if_contains(rt::M_NAME))
            _project_name = *name;
    }
    _report_project();
    co_return true;
}

asio::awaitable<FetchedProject> MachineNode::_fetch_project(std::string host, int port) {
    auto self = shared_from_this();
    const std::string base = "http://" + host + ":" + std::to_string(port);
    FetchedProject out;
    try {
        net::HttpRequest status_req;
        status_req.url = base + std::string(rt::STATUS_PATH);
        status_req.timeout = rt::STATUS_FETCH_TIMEOUT;
        status_req.max_body = rt::STATUS_MAX_BODY;
        const net::HttpResponse status = co_await _local_http->async_request(std::move(status_req));
        // The status body counts whatever its HTTP status.
        auto sv = kc::json::read_text(status.body);
        if (!sv || !sv->is_object()) co_return out;
        const bj::object& so = sv->get_object();
        const bj::value* version = so.if_contains(rt::M_VERSION);
        if (_is_target(host, port))
            _set_runtime_version(version ? std::optional<bj::value>(*version) : std::nullopt);
        const bj::value* id = so.if_contains(rt::M_PROJECT);
        if (kc::json::is_empty(id)) co_return out;
        const std::string id_text =
            id->is_string() ? std::string(id->get_string()) : kc::json::write(*id);
        net::HttpRequest project_req;
        // The id is the runtime's text: encoded, it can only ever name one path segment.
        project_req.url =
            base + std::string(rt::PROJECT_PATH_PREFIX) + net::percent_encode_segment(id_text);
        project_req.timeout = rt::PROJECT_TIMEOUT;
        project_req.max_body = rt::PROJECT_MAX_BODY;
        const net::HttpResponse project =
            co_await _local_http->async_request(std::move(project_req));
        if (!_is_target(host, port)) co_return out;  // a former target's document is not used
        FetchedProject found;
        found.id = *id;
        if (project.status == 200) {
            auto pv = kc::json::read_text(project.body);
            if (!pv) co_return out;  // a document that is not JSON is a failed fetch
            found.project = std::move(*pv);
        }
        co_return found;
    } catch (...) {
        co_return out;
    }
}

}  // namespace kc::bridge
