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

// Takes the pages of program and library code that the process is not using out of its
// resident set, the way the system would under memory pressure. Start-up runs a great deal of
// code once (the toolkit, image decoding, font set-up, TLS set-up, the sign-in) whose pages
// otherwise stay counted against the agent for as long as it runs. What is still used comes
// back on first touch from the file cache (from the disk only if the system has needed that
// memory since). Only pages that are the files' own are let go, never one the process has
// written, so nothing is lost. Call it once the agent has come to rest, not on a timer.
// Returns the bytes taken out (an estimate where the system does not tell).
std::size_t trim_code_pages();

}  // namespace kc::memory
