#include "base/memory.h"

#include <windows.h>
#include <psapi.h>

namespace kc::memory {

namespace {

std::size_t working_set() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0;
    return counters.WorkingSetSize;
}

bool read_only(DWORD protect) {
    const DWORD kind = protect & 0xff;
    return kind == PAGE_READONLY || kind == PAGE_EXECUTE || kind == PAGE_EXECUTE_READ;
}

}  // namespace

std::size_t trim_code_pages() {
    const std::size_t before = working_set();
    // Unlocking a range that is not locked takes its pages out of the working set; they stay
    // in the system's standby list and come back on a soft fault. Only the read-only pages of
    // loaded images are asked for: code and constants, never the process's data.
    MEMORY_BASIC_INFORMATION region{};
    for (auto* at = static_cast<char*>(nullptr);
         VirtualQuery(at, &region, sizeof(region)) == sizeof(region);
         at = static_cast<char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_IMAGE && read_only(region.Protect))
            VirtualUnlock(region.BaseAddress, region.RegionSize);
        if (region.RegionSize == 0) break;
    }
    const std::size_t after = working_set();
    return before > after ? before - after : 0;
}

}  // namespace kc::memory
