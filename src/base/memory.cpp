#include "base/memory.h"

#include <cstdlib>  // defines __GLIBC__ where it applies: without a libc header first, the test
                    // below was always false and these calls did nothing

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kc::memory {

void return_large_blocks() {
#if defined(__GLIBC__)
    // Setting the threshold fixes it (no dynamic raise). Below 4 MiB blocks are reused from
    // the heap, so a stream of 1 MiB frames does not map and zero fresh pages for each one;
    // above it (the rare frames up to 16 MiB) they are mapped and given back when freed.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    // Freed memory at the top of a heap beyond this is returned at once. malloc_trim does not
    // shrink the top of a thread's heap, so this bounds what a 16 MiB frame leaves behind on
    // the bridge thread (at 8 MiB, 4 MiB stayed). Not lower: at 1 MiB, a stream of 1 MiB
    // blocks gave its pages back and faulted them in again for each block.
    mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
#endif
}

void release_free() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace kc::memory
