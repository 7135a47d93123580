#include "base/policy.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace kc::policy {

namespace {

std::string utf8(const wchar_t* w, int n) {
    if (n <= 0) return {};
    const int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
    return out;
}

}  // namespace

Value read_registry_value(std::wstring_view key, std::wstring_view name) {
    Value v;
    const std::wstring k(key), n(name);
    DWORD type = 0, bytes = 0;
    LONG rc = RegGetValueW(HKEY_LOCAL_MACHINE, k.c_str(), n.c_str(),
                           RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY, &type, nullptr, &bytes);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return v;
    v.present = true;
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) {
        v.problem = "criterio non leggibile (errore " + std::to_string(rc) + ")";
        return v;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        v.problem = "il valore " + utf8(n.c_str(), static_cast<int>(n.size())) + " non è un testo";
        return v;
    }
    std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegGetValueW(HKEY_LOCAL_MACHINE, k.c_str(), n.c_str(),
                      RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY,
                      &type, buf.data(), &bytes);
    if (rc != ERROR_SUCCESS) {
        v.problem = "criterio non leggibile (errore " + std::to_string(rc) + ")";
        return v;
    }
    buf.resize(bytes / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    v.text = utf8(buf.data(), static_cast<int>(buf.size()));
    return v;
}

namespace {

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

}  // namespace

void write_policy(const PolicyWrite& w) {
    const std::wstring key(POLICY_KEY);
    if (w.remove) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                          &k) != ERROR_SUCCESS)
            return;  // nothing there
        for (const auto name : {API_BASE_NAME, PROXY_NAME, REMOTE_COMMANDS_NAME})
            RegDeleteValueW(k, wide(std::string(name)).c_str());
        RegCloseKey(k);
        return;
    }
    if (w.values.empty()) return;
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS)
        throw std::runtime_error("chiave dei criteri non scrivibile (errore " + std::to_string(rc) +
                                 ")");
    for (const auto& [name, value] : w.values) {
        const std::wstring v = wide(value);
        rc = RegSetValueExW(k, wide(name).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(v.c_str()),
                            static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) {
            RegCloseKey(k);
            throw std::runtime_error(name + " non scrivibile (errore " + std::to_string(rc) + ")");
        }
    }
    RegCloseKey(k);
}

Reader machine(std::string_view, std::wstring_view registry_name) {
    return [name = std::wstring(registry_name)] { return read_registry_value(POLICY_KEY, name); };
}

}  // namespace kc::policy
