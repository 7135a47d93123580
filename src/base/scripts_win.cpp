#include "base/scripts.h"

#include <windows.h>

#include <sddl.h>

#include <cwchar>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kc::scripts {

namespace {

// A security descriptor that lets only this process's user in (nothing inherited from the
// parent): a shared TEMP would otherwise let another user swap what waits in the folder.
struct OwnerOnly {
    PSECURITY_DESCRIPTOR sd = nullptr;
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> buf(size);
        LPWSTR sid = nullptr;
        if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
            const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                 nullptr);
            LocalFree(sid);
        }
        CloseHandle(token);
    }
    ~OwnerOnly() {
        if (sd) LocalFree(sd);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
};

}  // namespace

std::filesystem::path make_private_dir(const std::filesystem::path& root, std::string_view prefix) {
    // Under the user's own temporary folder, a new name each time, for this user only.
    const OwnerOnly owner;
    if (owner.sd == nullptr)
        throw std::runtime_error("permessi della cartella temporanea non preparati, errore " +
                                 std::to_string(GetLastError()));
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = owner.sd;
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        wchar_t suffix[16];
        swprintf(suffix, 16, L"%08x", rd());
        const auto dir = root / (std::wstring(prefix.begin(), prefix.end()) + suffix);
        if (CreateDirectoryW(dir.c_str(), &sa)) return dir;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::runtime_error("cartella temporanea non creata, errore " +
                             std::to_string(GetLastError()));
}

void start_detached(const std::filesystem::path& script) {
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
}

}  // namespace kc::scripts
