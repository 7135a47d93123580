#include "base/logging.h"
#include "desktop/startup.h"

#include <windows.h>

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
