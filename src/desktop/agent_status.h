// The running agent's state for watchdogs and monitoring: the agent keeps status.json in its
// data folder up to date, and `kestrune-connect --status` reads it, checks that the process it
// names is alive and is this program, and answers with a summary and an exit status. Nothing
// here opens a port or starts an agent. Qt-free, so the Windows form runs under Wine.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kc::desktop {

inline constexpr const char* STATUS_FILE = "status.json";

// --status exit statuses.
inline constexpr int STATUS_ALL_UP = 0;    // signed in, relay and runtime linked
inline constexpr int STATUS_DEGRADED = 1;  // running, but a link is down or nobody signed in
inline constexpr int STATUS_NOT_RUNNING = 2;

// The running agent writes its record again at least this often, changed or not, so its age
// proves the bridge loop turns; a record older than STALE_AFTER belongs to an agent that hangs.
inline constexpr std::chrono::seconds STATUS_REFRESH{10};
inline constexpr std::chrono::seconds STALE_AFTER{30};

// What the site lets remote viewers do, as the status shows it.
struct RemoteCommandsStatus {
    std::string mode;      // "allow", "ask", "deny": as chosen
    std::string in_force;  // what applies ("ask" with nobody to ask is "deny")
    std::string source;    // "policy", "setting", "default"
    std::string problem;   // a value that could not be used; empty when none
    std::optional<std::chrono::system_clock::time_point> grant_until;  // while a grant runs
};

struct AgentStatus {
    std::string version;
    std::int64_t pid = 0;
    bool signed_in = false;
    std::optional<std::string> email;
    std::string signed_out_reason;  // why the last sign-in attempt failed, while signed out
    bool relay_up = false;
    std::optional<std::chrono::system_clock::time_point> relay_since;
    std::string last_relay_failure;
    bool runtime_linked = false;
    std::optional<std::string> runtime_version;
    std::optional<std::string> project;
    std::optional<std::size_t> devices_reachable;
    std::optional<std::size_t> devices_total;  // targets probed in that cycle
    std::optional<RemoteCommandsStatus> remote_commands;
    // When the UI thread last ran a task of the bridge's (none: no interface, or not yet).
    std::optional<std::chrono::system_clock::time_point> ui_seen;
    // A newer release the service offers to an install IT updates (per machine).
    std::optional<std::string> update_available;
};

// The file's members, "updated" aside (the time it was written).
boost::json::object status_record(const AgentStatus& s);

// status.json in `dir`, written whole and only when what it says has changed.
class StatusFile {
  public:
    explicit StatusFile(std::filesystem::path dir, std::chrono::seconds refresh = STATUS_REFRESH);
    // True when the file was written: when what it says changed, or its last write is
    // `refresh` old. A failure is reported once in connect.log.
    bool update(const AgentStatus& s);
    // Whether `update` would write now (not thread-safe against a concurrent `update`).
    bool due(const AgentStatus& s) const;
    // At a clean exit: no file claims a running agent.
    void remove();

  private:
    std::filesystem::path _file;
    std::chrono::seconds _refresh;
    std::chrono::steady_clock::time_point _written{};
    std::string _last;
    bool _warned = false;
};

// A program built as a windowed one (Windows) prints to the console it was started from, if
// any; elsewhere nothing to do.
void attach_console();

// True when process `pid` is alive and runs an executable of the same file name as `exe`.
bool process_runs(std::int64_t pid, const std::filesystem::path& exe);

// What --status prints (an Italian summary, or the JSON with "running" added) and its exit status.
struct StatusAnswer {
    int code = STATUS_NOT_RUNNING;
    std::string text;
};
// A record whose "updated" is older than STALE_AFTER at `now` is an agent that does not respond:
// exit 1, "non risponde", "responding": false in the JSON.
StatusAnswer status_answer(
    const std::filesystem::path& dir, bool json, const std::function<bool(std::int64_t)>& is_agent,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "2026-12-17T09:30:00Z" read back; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text);

}  // namespace kc::desktop
