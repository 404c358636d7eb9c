#include "base/platform/memory.hpp"

#include <cstdlib>

namespace lumaro::platform {

// Large pages on Windows need a privilege that a program run by a user doesn't hold: ordinary
// blocks.
void* allocateBlock(std::size_t bytes) {
  return std::malloc(bytes);
}

void freeBlock(void* block, std::size_t /*bytes*/) {
  std::free(block);
}

}  // namespace lumaro::platform
