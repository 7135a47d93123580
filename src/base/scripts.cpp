#include "base/scripts.h"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>

#include <random>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kc::scripts {

std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

bool batch_safe(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80 || c == '%') return false;
    return true;
}

std::filesystem::path make_private_dir(const std::filesystem::path& root,
                                       std::string_view prefix) {
#if defined(_WIN32)
    // Under the user's own temporary folder, a new name each time.
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        wchar_t suffix[16];
        swprintf(suffix, 16, L"%08x", rd());
        const auto dir = root / (std::wstring(prefix.begin(), prefix.end()) + suffix);
        if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::runtime_error("cartella temporanea non creata, errore " +
                             std::to_string(GetLastError()));
#else
    // mkdtemp: mode 0700, under a name no other user could have planted or could swap.
    std::string tmpl = (root / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("cartella temporanea non creata: " + tmpl);
    return tmpl;
#endif
}

void start_detached(const std::filesystem::path& script) {
#if defined(_WIN32)
    // cmd by its full path (never one found first in the working folder); /d skips AutoRun
    // commands; /s with the whole command in one more pair of quotes keeps the script's path as
    // it is, whatever `&`, `(` or `@` it holds.
    wchar_t system_dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) throw std::runtime_error("cartella di sistema non trovata");
    const std::wstring cmd_exe = std::wstring(system_dir, n) + L"\\cmd.exe";
    std::wstring cmdline = L"\"" + cmd_exe + L"\" /d /s /c \"\"" + script.wstring() + L"\"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(cmd_exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi))
        throw std::runtime_error("CreateProcess non riuscito, errore " +
                                 std::to_string(GetLastError()));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
#else
    const std::string path = script.string();
    // The script runs in a session of its own, a grandchild adopted by init, so it outlives us.
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork non riuscito");
    if (child == 0) {
        ::setsid();
        if (::fork() == 0) {
            // Nothing of ours (sockets, the log) is handed on to the script or what it starts.
#if defined(__linux__)
            if (::close_range(3, ~0U, 0) != 0)
#endif
            {
                const long max_fd = ::sysconf(_SC_OPEN_MAX);
                for (int fd = 3; fd < (max_fd > 0 ? max_fd : 1024); ++fd) ::close(fd);
            }
            ::execl("/bin/sh", "sh", path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("avvio dello script non riuscito");
#endif
}

}  // namespace kc::scripts
