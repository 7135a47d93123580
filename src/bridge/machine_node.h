// This PC towards the cloud: the relay link, the local link to the runtime, and all the bridge
// state. Everything runs on the bridge loop; three values are readable from any thread.
#pragma once

#include "base/config.h"
#include "base/journal.h"
#include "bridge/remote_control.h"
#include "bridge/runtime_cache.h"
#include "discovery/local_discovery.h"
#include "json/wire.h"
#include "net/address_changes.h"
#include "net/http_client.h"
#include "net/loop.h"
#include "net/websocket.h"
#include "scan/device_scan.h"
#include "net/name_lookup.h"
#include "session/auth_client.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <deque>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kc::bridge {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

inline constexpr Ms PING_INTERVAL = 30s;
inline constexpr Ms RECONNECT_MAX = 30s;
inline constexpr Ms RECONNECT_FIRST = 1s;
inline constexpr Ms TOKEN_WAIT = 2s;
inline constexpr Ms DISCOVERY_INTERVAL = 8s;
inline constexpr Ms DISCOVERY_INTERVAL_IDLE = 3s;
inline constexpr Ms DEVICE_SCAN_INTERVAL = 15s;
inline constexpr Ms DEVICE_PROBE_TIMEOUT = 1500ms;
// A relay that stops answering (half-open TCP) is given up after this much silence; a
// protocol ping goes out at half of it.
inline constexpr Ms RELAY_IDLE_TIMEOUT = 40s;
// After an address change or a resume, a link that does not answer a ping within this ends.
inline constexpr Ms NETWORK_CHECK_TIMEOUT = 5s;
// How often the wall clock is compared with the monotonic one, and the gap taken for a resume
// from sleep (or a clock set by hand). A gap is seen whatever the interval; the interval is only
// how long after the resume it is seen (address changes are told at once).
inline constexpr Ms CLOCK_CHECK_INTERVAL = 5s;
inline constexpr Ms CLOCK_JUMP = 5s;
// What may wait for a runtime that has stopped reading before its link counts as stuck: far
// more than any burst of viewer commands (writes are a few hundred bytes), far less than the
// relay's own buffers.
inline constexpr std::size_t OUTBOX_MAX_COMMANDS = 1000;
inline constexpr std::size_t OUTBOX_MAX_BYTES = 8u * 1024 * 1024;

struct NodeTimings {
    Ms ping_interval = PING_INTERVAL;
    Ms reconnect_first = RECONNECT_FIRST;
    Ms reconnect_max = RECONNECT_MAX;
    Ms token_wait = TOKEN_WAIT;
    Ms discovery_interval = DISCOVERY_INTERVAL;
    Ms discovery_interval_idle = DISCOVERY_INTERVAL_IDLE;
    Ms device_scan_interval = DEVICE_SCAN_INTERVAL;
    Ms relay_idle_timeout = RELAY_IDLE_TIMEOUT;
    Ms handshake_timeout = 15s;
    Ms local_handshake_timeout = 5s;
    // How long a runtime that is given up may take to answer the close before its link is cut.
    Ms local_close_wait = 1s;
    Ms device_probe_timeout = DEVICE_PROBE_TIMEOUT;
    // Where discovery looks; tests inject loopback-only sources.
    discovery::Sources discovery_sources = discovery::Sources::system();
    // How LAN scans find the default subnet and probe; tests inject their own.
    scan::ScanOptions scan;
    // What may wait for the runtime before its link counts as stuck.
    std::size_t outbox_max_commands = OUTBOX_MAX_COMMANDS;
    std::size_t outbox_max_bytes = OUTBOX_MAX_BYTES;
    // This PC's address changes; none: only the clock check notices a resume.
    net::AddressChanges address_changes = net::system_address_changes();
    Ms network_check_timeout = NETWORK_CHECK_TIMEOUT;
    Ms clock_check_interval = CLOCK_CHECK_INTERVAL;
    // Called on the node's executor when what its report or links say has changed (the status
    // file follows at once instead of at its next tick); none: nobody is told.
    std::function<void()> state_changed;
    // The journal of remote commands (audit.log); none: nothing is journalled.
    std::shared_ptr<logging::Journal> audit;
    // What the site lets viewers do; none: everything, as the relay asks.
    std::shared_ptr<RemoteControl> control;
};

// What a project fetch found: the runtime's project id, and its document when it was given.
struct FetchedProject {
    std::optional<boost::json::value> id;
    std::optional<boost::json::value> project;
};

class MachineNode : public std::enable_shared_from_this<MachineNode> {
  public:
    MachineNode(boost::asio::any_io_executor ex, std::shared_ptr<session::AuthState> auth,
                config::Record& cfg, std::shared_ptr<net::HttpClient> http,
                NodeTimings timings = {});

    // Runs the four loops until the node is stopped, and returns once every task of the node
    // has ended.
    boost::asio::awaitable<void> run();
    // Sets the stop event, closes both links and cancels what the tasks await; from any thread.
    void stop();

    // Readable from any thread.
    std::atomic<bool> cloud_connected{false};
    bool local_connected() const { return _local_connected.load(); }
    std::optional<std::string> runtime_version() const;
    // What the status file shows of the node; from any thread.
    struct Report {
        std::optional<std::chrono::system_clock::time_point> relay_since;  // while linked
        std::string last_relay_failure;      // in words; empty when none yet
        std::optional<std::string> project;  // the runtime's project: its name, else its id
        std::optional<std::size_t> devices_reachable;  // in the last probe cycle
        std::optional<std::size_t> devices_total;      // targets probed in it
        bool operator==(const Report&) const = default;
    };
    Report report() const;

    const std::string& node_id() const { return _node_id; }
    const std::string& node_name() const { return _name; }

  private:
    boost::asio::any_io_executor _ex;
    std::shared_ptr<session::AuthState> _auth;
    config::Record& _cfg;
    std::shared_ptr<net::HttpClient> _http;        // the cloud, through the proxy when there is one
    std::shared_ptr<net::HttpClient> _local_http;  // this PC's runtime: always direct
    NodeTimings _t;
    std::string _node_id;
    std::string _name;
    net::StopEvent _stop;
    // Every task of this node: `run` returns once all of them have ended.
    net::TaskGroup _tasks;

    std::shared_ptr<net::WsLink> _cloud_ws;
    std::shared_ptr<net::WsLink> _local_ws;
    // Set by the local link's reader once that link has ended.
    std::shared_ptr<net::StopEvent> _local_ws_ended;
    std::atomic<bool> _local_connected{false};

    // Commands for the runtime wait here, in arrival order, for one writer task of the link
    // they are for: the relay side never waits on the runtime's socket. A runtime that lets
    // more than the bound wait is stuck: what waits is dropped and its link closed.
    struct Outbox {
        std::shared_ptr<net::WsLink> link;
        std::deque<std::string> commands;
        std::size_t bytes = 0;
        bool writing = false;
        bool given_up = false;  // this link was found stuck: nothing more goes to it
    } _outbox;
    // False when the command was dropped (no local link, or one that does not read).
    bool _forward_to_runtime(std::string command);
    // One line for the journal of remote commands, when there is one.
    void _journal(std::string line) const;
    boost::asio::awaitable<void> _write_outbox(std::shared_ptr<net::WsLink> link);

    // Runtime target and cache.
    std::optional<int> _runtime_port;
    std::string _runtime_host = "127.0.0.1";
    // `_values`, `_alarms` and `_drivers_status`, folded in partly on a thread of their own.
    RuntimeCache _cache{_ex};
    std::optional<boost::json::value> _project_id;
    std::optional<boost::json::value> _project_name;
    std::optional<boost::json::value> _runtime_version;
    mutable std::mutex _version_mu;  // guards the copies other threads read
    std::optional<std::string> _runtime_version_text;
    Report _report;
    void _report_project();  // after the project id or name changed
    // Told only when something changed: every discovery pass refreshes the project, and
    // whoever follows the state (the status file) would wake for nothing.
    template <class F>
    void _update_report(F&& f) {
        bool changed = false;
        {
            std::lock_guard l(_version_mu);
            Report before = _report;
            f(_report);
            changed = !(before == _report);
        }
        if (changed) _told_change();
    }
    // Tells whoever follows the node's state that it changed (on the node's executor).
    void _told_change() const {
        if (_t.state_changed) _t.state_changed();
    }
    boost::json::array _last_detected;

    void _set_runtime_version(std::optional<boost::json::value> v);

    // Relay side.
    boost::asio::awaitable<void> _cloud_loop();
    boost::asio::awaitable<void> _ping_loop();
    // Watches the addresses and the clocks; on a change, `_on_network_change`.
    boost::asio::awaitable<void> _change_loop();
    void _on_network_change(const char* why);
    bool _network_changed = false;  // the relay loop starts its back-off again
    std::optional<std::chrono::steady_clock::time_point> _changed_at;  // the last change
    boost::asio::awaitable<void> _on_cloud_message(net::WsMessage raw);
    boost::asio::awaitable<void> _send_snapshot(const boost::json::value* vid);
    boost::asio::awaitable<void> _push_runtime_info();
    boost::asio::awaitable<bool> _send_cloud(std::string message, bool text = true);

    // Local side.
    // Set when the target changes or the node stops: ends the local link task of that target.
    std::shared_ptr<net::StopEvent> _target_stop;
    // One local link task at a time: a new one waits until the previous one has ended, so a
    // task still opening its link can never leave two links open.
    bool _local_task_active = false;
    std::shared_ptr<boost::asio::steady_timer> _local_task_ended;
    boost::asio::awaitable<void> _discovery_loop();
    boost::asio::awaitable<void> _local_loop(std::string host, int port,
                                             std::shared_ptr<net::StopEvent> target);
    // Folds a frame into the runtime cache on the spot; otherwise what `_cache.update` takes.
    std::optional<RuntimeCache::Kind> _update_cache(const net::WsLink::View& frame);
    void _clear_runtime_state();
    // False (and nothing changed) when the target moved away from host:port meanwhile.
    boost::asio::awaitable<bool> _refresh_project(std::string host, int port);
    bool _is_target(const std::string& host, int port) const;
    boost::asio::awaitable<FetchedProject> _fetch_project(std::string host, int port);
    std::vector<int> _scan_ports() const;

    // Remote requests, each a task of its own.
    boost::asio::awaitable<void> _handle_scan_network(boost::json::object msg);
    boost::asio::awaitable<void> _handle_deploy(boost::json::object msg);
    // Sends a result message on the relay link open now, if there is one.
    boost::asio::awaitable<void> _send_result(std::string_view type, boost::json::value request_id,
                                              const boost::json::object& result);

    // Device targets.
    boost::asio::awaitable<void> _device_scan_loop();
    boost::asio::awaitable<boost::json::array> _fetch_device_targets();
    // The device targets' host names: looked up apart from everything else (see NameLookups).
    std::shared_ptr<net::NameLookups> _lookups = std::make_shared<net::NameLookups>();
    boost::asio::awaitable<boost::json::array> _probe_targets(const boost::json::array& targets);
    boost::asio::awaitable<void> _send_detected_devices();
};

}  // namespace kc::bridge
