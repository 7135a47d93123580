#include "base/memory.h"

#if defined(__linux__)
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>
#endif

namespace kc::memory {

#if defined(__linux__)
namespace {

// /proc/self/pagemap: one 64-bit entry per page of the address space.
constexpr std::uint64_t PAGE_PRESENT = 1ull << 63;
constexpr std::uint64_t PAGE_SWAPPED = 1ull << 62;
constexpr std::uint64_t PAGE_FILE = 1ull << 61;  // the file's own page (or shared memory)

struct Walk {
    int pagemap = -1;
    std::uintptr_t page = 4096;
    std::uintptr_t vdso = 0;
    std::size_t released = 0;
};

// True when the object writes into its own code as it is loaded; its read-only segments may
// then hold pages that are no longer the file's.
bool has_text_relocations(const dl_phdr_info& info) {
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const auto& ph = info.dlpi_phdr[i];
        if (ph.p_type != PT_DYNAMIC) continue;
        const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
        for (; dyn->d_tag != DT_NULL; ++dyn) {
            if (dyn->d_tag == DT_TEXTREL) return true;
            if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL)) return true;
        }
    }
    return false;
}

// Lets go of the pages in [begin, end) that are the file's own, or not there at all. A page
// the process has copied on write (a debugger's breakpoint, say), or that went to swap, stays.
void release_range(Walk& w, std::uintptr_t begin, std::uintptr_t end) {
    constexpr std::size_t BATCH = 512;
    std::uint64_t entries[BATCH];
    std::uintptr_t run = 0;  // start of the run of pages that may go; 0 while there is none
    const auto flush = [&](std::uintptr_t upto) {
        if (run != 0 && upto > run)
            madvise(reinterpret_cast<void*>(run), upto - run, MADV_DONTNEED);
        run = 0;
    };
    for (std::uintptr_t at = begin; at < end;) {
        const std::size_t pages = std::min<std::size_t>(BATCH, (end - at) / w.page);
        const auto want = static_cast<ssize_t>(pages * sizeof(std::uint64_t));
        const off_t offset = static_cast<off_t>(at / w.page * sizeof(std::uint64_t));
        if (pread(w.pagemap, entries, static_cast<std::size_t>(want), offset) != want) {
            flush(at);
            return;  // the map cannot be read: nothing further is let go blind
        }
        for (std::size_t i = 0; i < pages; ++i, at += w.page) {
            const std::uint64_t e = entries[i];
            const bool present = (e & PAGE_PRESENT) != 0;
            const bool may_go = present ? (e & PAGE_FILE) != 0 : (e & PAGE_SWAPPED) == 0;
            if (!may_go) {
                flush(at);
                continue;
            }
            if (present) w.released += w.page;
            if (run == 0) run = at;
        }
    }
    flush(end);
}

// Called with the loader's lock held, so no object can be unloaded, and its pages mapped to
// something else, while its segments are walked.
int release_object(dl_phdr_info* info, std::size_t, void* data) {
    auto& w = *static_cast<Walk*>(data);
    const auto down = [&](std::uintptr_t a) { return a & ~(w.page - 1); };
    const auto up = [&](std::uintptr_t a) { return (a + w.page - 1) & ~(w.page - 1); };

    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> writable;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> readonly;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        const std::uintptr_t end = begin + ph.p_memsz;
        if (w.vdso != 0 && w.vdso >= down(begin) && w.vdso < up(end)) return 0;  // the kernel's
        ((ph.p_flags & PF_W) ? writable : readonly).emplace_back(down(begin), up(end));
    }
    if (readonly.empty() || has_text_relocations(*info)) return 0;
    // A page shared with a writable segment holds the process's data: it stays.
    for (const auto& [wb, we] : writable) {
        std::vector<std::pair<std::uintptr_t, std::uintptr_t>> rest;
        for (const auto& [b, e] : readonly) {
            if (we <= b || wb >= e) {
                rest.emplace_back(b, e);
                continue;
            }
            if (b < wb) rest.emplace_back(b, wb);
            if (we < e) rest.emplace_back(we, e);
        }
        readonly = std::move(rest);
    }
    for (const auto& [begin, end] : readonly) release_range(w, begin, end);
    return 0;
}

}  // namespace

std::size_t trim_code_pages() {
    Walk w;
    w.page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    w.vdso = static_cast<std::uintptr_t>(getauxval(AT_SYSINFO_EHDR));
    w.pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (w.pagemap < 0) return 0;  // without the map no page is known to be the file's own
    dl_iterate_phdr(release_object, &w);
    close(w.pagemap);
    return w.released;
}

#else

std::size_t trim_code_pages() { return 0; }

#endif

}  // namespace kc::memory
