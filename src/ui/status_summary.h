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
};

// The menu's runtime line and status line.
std::string _runtime_version_text(const StatusSummary& s);
std::string _status_text(const StatusSummary& s);

}  // namespace kc::ui
