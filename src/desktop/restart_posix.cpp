#include "desktop/restart.h"
#include "desktop/agent_status.h"

#include "base/scripts.h"

#include <unistd.h>

#include <stdexcept>

namespace kc::desktop {

std::int64_t current_pid() { return static_cast<std::int64_t>(::getpid()); }

void attach_console() {}

bool process_runs(std::int64_t pid, const std::filesystem::path& exe) {
    if (pid <= 0) return false;
    std::error_code ec;
    // The running image's path; an executable replaced since (an update) reads " (deleted)".
    std::string target =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    if (ec) return false;
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return std::filesystem::path(target).filename() == exe.filename();
}

std::filesystem::path _launch_restart(std::int64_t pid, const std::filesystem::path& exe,
                                      const std::filesystem::path& temp_dir) {
    if (exe.empty()) throw std::runtime_error("percorso dell'eseguibile sconosciuto");
    // A fresh private folder: no fixed name in the shared temporary folder.
    const auto folder = scripts::make_private_dir(temp_dir, "kestrune_connect_restart.");
    const std::filesystem::path file = folder / RESTART_SH;
    _write_script(file, _restart_script_sh(pid, exe.string()));  // run through sh: no exec bit
    scripts::start_detached(file);
    return file;
}

}  // namespace kc::desktop
