#include "base/logging.h"
#include "desktop/startup.h"

#include <windows.h>

#include <cwctype>
#include <optional>
#include <string>

namespace kc::desktop {

void _register_autostart(RunMode mode) {
    if (mode != RunMode::Packaged) return;
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                            0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
        logging::connect().debug("Registrazione autostart fallita: %s", std::to_string(rc));
        return;
    }
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    const std::wstring value = L"\"" + path + L"\"";
    rc = RegSetValueExW(key, AUTOSTART_VALUE, 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        logging::connect().debug("Registrazione autostart fallita: %s", std::to_string(rc));
}

namespace {

std::wstring this_executable() {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

std::optional<std::wstring> string_value(HKEY root, const wchar_t* key, const wchar_t* name,
                                         DWORD view) {
    DWORD bytes = 0;
    if (RegGetValueW(root, key, name, RRF_RT_REG_SZ | view, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS)
        return std::nullopt;
    std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegGetValueW(root, key, name, RRF_RT_REG_SZ | view, nullptr, buf.data(), &bytes) !=
        ERROR_SUCCESS)
        return std::nullopt;
    buf.resize(bytes / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    return buf;
}

// Paths compared as Windows does: case aside, separators alike, no trailing separator.
std::wstring folded(std::wstring p) {
    for (auto& c : p) c = c == L'/' ? L'\\' : static_cast<wchar_t>(towlower(c));
    while (!p.empty() && p.back() == L'\\') p.pop_back();
    return p;
}

}  // namespace

bool per_machine_install() {
    const auto dir = string_value(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kestrune\\Connect", L"InstallDir",
                                  RRF_SUBKEY_WOW6464KEY);
    if (!dir || dir->empty()) return false;
    std::wstring exe = this_executable();
    exe.resize(exe.find_last_of(L"\\/") == std::wstring::npos ? 0 : exe.find_last_of(L"\\/"));
    return folded(*dir) == folded(exe);
}

bool per_user_agent_registered() {
    const auto run =
        string_value(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                     AUTOSTART_VALUE, 0);
    if (!run || run->empty()) return false;
    std::wstring target = *run;
    if (!target.empty() && target.front() == L'"')
        target =
            target.substr(1, target.find(L'"', 1) == std::wstring::npos ? std::wstring::npos
                                                                        : target.find(L'"', 1) - 1);
    return folded(target) != folded(this_executable());
}

void raise_descriptor_limit() {}

void apply_display_settings() {
    using SetDpi = HRESULT(WINAPI*)(int);
    using SetAppId = HRESULT(WINAPI*)(PCWSTR);
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    if (shcore == nullptr) return;
    auto set_dpi = reinterpret_cast<SetDpi>(
        reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
    if (set_dpi == nullptr) return;
    set_dpi(1);
    HMODULE shell32 = LoadLibraryW(L"shell32.dll");
    if (shell32 == nullptr) return;
    auto set_id = reinterpret_cast<SetAppId>(reinterpret_cast<void*>(
        GetProcAddress(shell32, "SetCurrentProcessExplicitAppUserModelID")));
    if (set_id != nullptr) set_id(L"Kestrune.Connect.1");
}

}  // namespace kc::desktop
