#include "desktop/restart.h"
#include "desktop/agent_status.h"

#include "base/scripts.h"

#include <windows.h>

#include <cstdio>
#include <stdexcept>

namespace kc::desktop {

std::int64_t current_pid() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

void attach_console() {
    // Output already redirected (a pipe, a file) is kept as it is.
    if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_UNKNOWN) return;
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::FILE* ignored = nullptr;
        freopen_s(&ignored, "CONOUT$", "w", stdout);
        freopen_s(&ignored, "CONOUT$", "w", stderr);
    }
}

bool process_runs(std::int64_t pid, const std::filesystem::path& exe) {
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return false;
    DWORD code = 0;
    wchar_t image[32768];
    DWORD size = sizeof image / sizeof image[0];
    const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    const bool named = QueryFullProcessImageNameW(h, 0, image, &size) != 0;
    CloseHandle(h);
    if (!alive || !named) return false;
    // File names compare without case on Windows.
    return _wcsicmp(std::filesystem::path(std::wstring(image, size)).filename().c_str(),
                    exe.filename().c_str()) == 0;
}

std::filesystem::path _launch_restart(std::int64_t pid, const std::filesystem::path& exe,
                                      const std::filesystem::path& temp_dir) {
    const std::string exe_text = exe.string();  // throws for characters outside the code page
    const auto script = _restart_script_bat(pid, exe_text);
    if (!script)
        throw std::runtime_error(
            "percorso dell'eseguibile non adatto allo script (non ASCII o con %): " + exe_text);
    // A fresh folder for this user only: no fixed name in a temporary folder others may share.
    const auto folder = scripts::make_private_dir(temp_dir, "kestrune_connect_restart.");
    const std::filesystem::path file = folder / RESTART_BAT;
    _write_script(file, *script);
    scripts::start_detached(file);
    return file;
}

}  // namespace kc::desktop
