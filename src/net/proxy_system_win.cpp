#include "net/proxy.h"

#include <windows.h>
#include <winhttp.h>

namespace kc::net {

namespace {

std::string utf8(const wchar_t* w) {
    if (w == nullptr || *w == L'\0') return {};
    const int wlen = static_cast<int>(wcslen(w));
    const int len = WideCharToMultiByte(CP_UTF8, 0, w, wlen, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w, wlen, out.data(), len, nullptr, nullptr);
    return out;
}

}  // namespace

// The proxy the user set in the Windows settings, as WinHTTP reads it for this user.
std::optional<SystemProxySetting> system_proxy_setting() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return std::nullopt;
    SystemProxySetting s;
    s.proxy = utf8(ie.lpszProxy);
    s.bypass = utf8(ie.lpszProxyBypass);
    // Only a configured script counts: "detect settings automatically" is Windows' default, and
    // with no script found on the network (the usual case) it means a direct connection.
    s.automatic = ie.lpszAutoConfigUrl != nullptr && *ie.lpszAutoConfigUrl;
    // The strings are the caller's to free.
    if (ie.lpszProxy) GlobalFree(ie.lpszProxy);
    if (ie.lpszProxyBypass) GlobalFree(ie.lpszProxyBypass);
    if (ie.lpszAutoConfigUrl) GlobalFree(ie.lpszAutoConfigUrl);
    if (s.proxy.empty() && !s.automatic) return std::nullopt;
    return s;
}

}  // namespace kc::net
