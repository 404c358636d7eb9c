// Large blocks of memory for data written in one sweep (a song list, a page of it). Backed by
// large pages where the system offers them: otherwise filling a block of many megabytes takes a
// page fault every 4 KiB, and in a virtual machine those faults cost more than the writing
// itself (measured: 200 ms against 1 ms for 12 MB). memory_posix.cpp and memory_win.cpp
// implement it.
//
// Safe to call from any thread.
#pragma once

#include <cstddef>

namespace lumaro::platform {

/** Blocks at least this large are offered large pages; smaller ones are ordinary. */
inline constexpr std::size_t kLargeBlockBytes = 2 << 20;

/** A block of `bytes` bytes (uninitialised), or null when there is no memory for it. */
void* allocateBlock(std::size_t bytes);
/** Frees a block of allocateBlock with the size it was allocated with. */
void freeBlock(void* block, std::size_t bytes);

}  // namespace lumaro::platform
