#include "image/block_memory.h"

#include <malloc.h>

namespace tamso {

// The C library here has no aligned_alloc; its own aligned blocks need
// their own free.
char* AllocateBlock(std::size_t alignment, std::size_t size) {
  return static_cast<char*>(_aligned_malloc(size, alignment));
}

void FreeBlock(char* block) noexcept { _aligned_free(block); }

void AdviseHugePages(const void*, std::size_t) {}

}  // namespace tamso
