#include "desktop/restart.h"

#include "base/scripts.h"

#include <fstream>
#include <stdexcept>

namespace kc::desktop {

void _write_script(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("impossibile scrivere " + file.string());
    out << content;
    out.close();
    if (!out) throw std::runtime_error("impossibile scrivere " + file.string());
}

std::optional<std::string> _restart_script_bat(std::int64_t pid, const std::string& exe) {
    // The batch parser would expand a `%` in the path, even inside quotes.
    if (!scripts::batch_safe(exe)) return std::nullopt;
    const std::string p = std::to_string(pid);
    std::string s;
    for (const std::string& line : {
             std::string("@echo off"),
             std::string(":wait"),
             std::string("timeout /t 1 /nobreak >nul"),
             "tasklist /FI \"PID eq " + p + "\" 2>nul | find \"" + p + "\" >nul && goto wait",
             "start \"\" \"" + exe + "\"",
             // Leaves the batch first, so the script and then its private folder can go.
             std::string("(goto) 2>nul & del \"%~f0\" & rd \"%~dp0\""),
         })
        s += line + "\r\n";
    return s;
}

std::string _restart_script_sh(std::int64_t pid, const std::string& exe) {
    const std::string p = std::to_string(pid);
    // The script lives alone in a private folder and removes both when done.
    return "#!/bin/sh\n"
           "while kill -0 " +
           p + " 2>/dev/null; do sleep 1; done\n" + scripts::shell_quote(exe) +
           " >/dev/null 2>&1 &\n" + "rm -f -- \"$0\"\n" + "rmdir -- \"$(dirname -- \"$0\")\"\n";
}

}  // namespace kc::desktop
