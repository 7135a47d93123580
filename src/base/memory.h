// How the process hands memory back to the system.
#pragma once

#include <cstddef>

namespace kc::memory {

// Large blocks (a 16 MiB message buffer, a big snapshot) are mapped on their own and returned
// to the system when freed. Left to itself, glibc raises its mapping threshold to the largest
// block freed so far, after which such blocks come from the heap and their pages stay resident
// for months. Call once, first thing; a no-op where the C library differs.
void return_large_blocks();

// Hands the free pages inside the heaps back to the system. Freed memory below the top of a
// heap otherwise stays resident: call it after a rare peak (start-up's image work, a message of
// many megabytes), never per message.
void release_free();

}  // namespace kc::memory
