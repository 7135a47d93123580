#include "net/loop.h"

#include <windows.h>

namespace kc::net {

void set_thread_name(const std::string& name) {
    std::wstring wide(name.begin(), name.end());
    SetThreadDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace kc::net
