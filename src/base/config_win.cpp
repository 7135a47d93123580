#include "base/config_platform.h"

#include <winsock2.h>
#include <windows.h>

#include <cwchar>

namespace kc::config {

Os detail::this_os() { return Os::Windows; }

namespace {

// `n` wide characters as UTF-8.
std::string utf8_of(const wchar_t* w, int n) {
    if (n <= 0) return std::string();
    const int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
    return out;
}

}  // namespace

fs::path detail::home_folder() {
    if (auto p = env("USERPROFILE"); p && !p->empty()) return utf8_path(*p);
    auto drive = env("HOMEDRIVE"), path = env("HOMEPATH");
    if (drive && path) return utf8_path(*drive + *path);
    return fs::path(".");
}

// Read as wide text: the narrow environment holds only what the code page can spell (a user
// name with "ł" would be lost).
std::optional<std::string> env(const char* name) {
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // ASCII names
    const wchar_t* v = _wgetenv(wide_name.c_str());
    if (v == nullptr) return std::nullopt;
    return utf8_of(v, static_cast<int>(std::char_traits<wchar_t>::length(v)));
}

// The wide form: the narrow one spells a name outside the code page in that code page.
std::string machine_node_name() {
    wchar_t name[256] = {};
    DWORD n = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &n) || n == 0) {
        char narrow[256] = {};
        if (gethostname(narrow, sizeof narrow - 1) != 0) return std::string();
        return std::string(narrow);
    }
    return utf8_of(name, static_cast<int>(n));
}

std::string local_user_name() {
    wchar_t name[257] = {};
    DWORD n = 257;
    if (!GetUserNameW(name, &n) || n == 0) return env("USERNAME").value_or("");
    return utf8_of(name, static_cast<int>(n - 1));  // n counts the terminating zero
}

}  // namespace kc::config
