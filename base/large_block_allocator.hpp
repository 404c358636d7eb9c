// An allocator for containers that grow to many megabytes and are written in one sweep (the
// published song list): their blocks come from platform::allocateBlock, with large pages where
// the system offers them.
#pragma once

#include <cstddef>
#include <new>

#include "base/platform/memory.hpp"

namespace lumaro {

template <typename T>
struct LargeBlockAllocator {
  using value_type = T;

  LargeBlockAllocator() = default;
  template <typename U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    void* block = platform::allocateBlock(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t n) { platform::freeBlock(block, n * sizeof(T)); }

  friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator&) { return true; }
};

}  // namespace lumaro
