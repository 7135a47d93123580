#include "net/loop.h"

#include <windows.h>

namespace kc::net {

// SetThreadDescription exists from Windows 10 1607 on: looked up at run time, so the agent
// still starts on an older system (a static import would stop it from loading at all).
void set_thread_name(const std::string& name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        FARPROC f = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        return reinterpret_cast<SetDescription>(reinterpret_cast<void*>(f));
    }();
    if (set_description == nullptr) return;
    const std::wstring wide(name.begin(), name.end());  // thread names are ASCII
    set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace kc::net
