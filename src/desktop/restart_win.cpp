#include "desktop/restart.h"

#include "base/scripts.h"

#include <windows.h>

#include <stdexcept>

namespace kc::desktop {

std::int64_t current_pid() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

std::filesystem::path _launch_restart(std::int64_t pid, const std::filesystem::path& exe,
                                      const std::filesystem::path& temp_dir) {
    const std::string exe_text = exe.string();  // throws for characters outside the code page
    const auto script = _restart_script_bat(pid, exe_text);
    if (!script)
        throw std::runtime_error(
            "percorso dell'eseguibile non adatto allo script (non ASCII o con %): " + exe_text);
    const std::filesystem::path file = temp_dir / RESTART_BAT;
    _write_script(file, *script);
    scripts::start_detached(file);
    return file;
}

}  // namespace kc::desktop
