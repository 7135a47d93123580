// The state the tray shows, read afresh at every use. A field left empty reads as "missing".
#pragma once

#include <optional>
#include <string>

namespace kc::ui {

struct StatusSummary {
    std::optional<bool> logged_in;
    std::optional<std::string> email;
    std::optional<int> online;  // relay links up: 0 or 1
    std::optional<bool> runtime;
    std::optional<std::string> runtime_version;
    // Site control: the mode as chosen ("allow", "ask", "deny"), whether a machine policy
    // fixes it, and the time left of a running grant.
    std::optional<std::string> remote_mode;
    std::optional<bool> remote_by_policy;
    std::optional<long long> grant_seconds_left;
};

// The site-control lines: the submenu's title, and the grant's line while one runs.
std::string _remote_mode_text(const StatusSummary& s);
std::string _grant_text(const StatusSummary& s);

// The menu's runtime line and status line.
std::string _runtime_version_text(const StatusSummary& s);
std::string _status_text(const StatusSummary& s);

}  // namespace kc::ui
