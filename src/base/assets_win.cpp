#include "base/assets.h"

#include <windows.h>

#include <iterator>

namespace kc::assets {

fs::path executable_path() {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    return fs::path(std::wstring(buf, n));
}

}  // namespace kc::assets
