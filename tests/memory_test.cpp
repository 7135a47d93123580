// Handing memory back: code and constant pages leave the resident set and come back the same,
// and nothing the process wrote is ever let go.
#include "base/memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// 1 MiB of constants, in the program's read-only segment as the file holds it.
#define KC_S16 "Kestrune Connect"
#define KC_S64 KC_S16 KC_S16 KC_S16 KC_S16
#define KC_S256 KC_S64 KC_S64 KC_S64 KC_S64
#define KC_S1K KC_S256 KC_S256 KC_S256 KC_S256
#define KC_S4K KC_S1K KC_S1K KC_S1K KC_S1K
#define KC_S16K KC_S4K KC_S4K KC_S4K KC_S4K
#define KC_S64K KC_S16K KC_S16K KC_S16K KC_S16K
#define KC_S256K KC_S64K KC_S64K KC_S64K KC_S64K
alignas(4096) const char TABLE[] = KC_S256K KC_S256K KC_S256K KC_S256K;
constexpr std::size_t TABLE_BYTES = sizeof(TABLE) - 1;

// Data the process writes, in its writable segment and in its zero-filled part.
std::array<std::uint64_t, 4096> g_data = {1, 2, 3};
std::array<std::uint64_t, 4096> g_zeroed;

const std::size_t PAGE = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

template <class T>
std::uint64_t sum(const T* p, std::size_t n) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < n; ++i) s = s * 31 + static_cast<const volatile T*>(p)[i];
    return s;
}

// How many of the pages in [p, p + bytes) are mapped into this process now. Opened ahead,
// so that counting reads no constant of the program: a fault on a page next to the table
// would map the table's first pages again with it.
class Residency {
  public:
    Residency() : _fd(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)), _entries(4096) {}
    ~Residency() {
        if (_fd >= 0) close(_fd);
    }
    std::size_t pages(const void* p, std::size_t bytes) {
        const std::size_t n = bytes / PAGE;
        const auto want = static_cast<ssize_t>(n * sizeof(std::uint64_t));
        const auto offset = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(p) / PAGE * 8);
        if (_fd < 0 || n > _entries.size() ||
            pread(_fd, _entries.data(), static_cast<std::size_t>(want), offset) != want)
            return SIZE_MAX;
        std::size_t present = 0;
        for (std::size_t i = 0; i < n; ++i) present += (_entries[i] >> 63) & 1;
        return present;
    }

  private:
    int _fd;
    std::vector<std::uint64_t> _entries;
};

}  // namespace

TEST(Memory, ConstantPagesLeaveTheResidentSetAndComeBackTheSame) {
    Residency resident;
    const std::size_t pages = TABLE_BYTES / PAGE;
    const std::uint64_t before = sum(TABLE, TABLE_BYTES);
    ASSERT_EQ(resident.pages(TABLE, TABLE_BYTES), pages);

    const std::size_t released = kc::memory::trim_code_pages();
    const std::size_t left = resident.pages(TABLE, TABLE_BYTES);
    // A fault on a constant next to the table (the test's own, or a sanitizer's) maps the
    // pages around it too; the bulk of the table must be out.
    EXPECT_LE(left, pages / 4);
    EXPECT_GE(released, TABLE_BYTES);

    // Read again: every page is back, with what the file holds.
    EXPECT_EQ(sum(TABLE, TABLE_BYTES), before);
    EXPECT_EQ(resident.pages(TABLE, TABLE_BYTES), pages);
}

TEST(Memory, NothingTheProcessWroteIsLetGo) {
    // A page of the read-only segment written in place (as a debugger's breakpoint is): the
    // written copy is the process's own and must survive, though the segment is read-only.
    auto* page = const_cast<volatile std::uint64_t*>(
        reinterpret_cast<const std::uint64_t*>(TABLE + TABLE_BYTES / 2));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(page) % PAGE, 0u);
    const std::uint64_t neighbour = page[1];
    ASSERT_EQ(mprotect(const_cast<std::uint64_t*>(page), PAGE, PROT_READ | PROT_WRITE), 0);
    page[0] = 0x5eed;
    ASSERT_EQ(mprotect(const_cast<std::uint64_t*>(page), PAGE, PROT_READ), 0);

    g_data[4000] = 77;
    g_zeroed[100] = 88;
    std::vector<std::uint64_t> heap(1 << 16);
    std::iota(heap.begin(), heap.end(), 7);
    const std::uint64_t heap_sum = sum(heap.data(), heap.size());

    kc::memory::trim_code_pages();

    EXPECT_EQ(page[0], 0x5eedu);
    EXPECT_EQ(page[1], neighbour);
    EXPECT_EQ(g_data[0], 1u);
    EXPECT_EQ(g_data[2], 3u);
    EXPECT_EQ(g_data[4000], 77u);
    EXPECT_EQ(g_zeroed[100], 88u);
    EXPECT_EQ(sum(heap.data(), heap.size()), heap_sum);
}

TEST(Memory, CodeStillRunsAfterEveryPageOfItWentOut) {
    // The loader, the C library and this program all go out at once; what runs next, a
    // formatted string, a sort and an exception, pulls its code back in.
    kc::memory::trim_code_pages();
    std::vector<std::string> v;
    for (int i = 0; i < 200; ++i) v.push_back(std::to_string(i * 7919 % 1000));
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v.front(), "0");
    EXPECT_THROW(std::stoi("not a number"), std::invalid_argument);
    kc::memory::trim_code_pages();  // and again, with the pages just brought back
    EXPECT_EQ(std::to_string(42), "42");
}
