#include "base/platform/memory.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace lumaro::platform {

void* allocateBlock(std::size_t bytes) {
  if (bytes < kLargeBlockBytes) return std::malloc(bytes);
  // Aligned to a large page and rounded up to whole ones, so that every part of the block can
  // be one; with transparent huge pages set to "madvise" only an advised range gets them.
  const std::size_t rounded = (bytes + kLargeBlockBytes - 1) / kLargeBlockBytes * kLargeBlockBytes;
  void* block = std::aligned_alloc(kLargeBlockBytes, rounded);
  if (block != nullptr) (void)::madvise(block, rounded, MADV_HUGEPAGE);
  return block;
}

void freeBlock(void* block, std::size_t /*bytes*/) {
  std::free(block);
}

}  // namespace lumaro::platform
