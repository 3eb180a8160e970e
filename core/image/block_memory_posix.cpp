/*
 * Gets aligned blocks from the C library's aligned_alloc and, where madvise offers MADV_HUGEPAGE,
 * asks for huge pages over the 2 MiB pages lying wholly inside a buffer.
 */
#include "image/block_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace tamso {

char* AllocateBlock(std::size_t alignment, std::size_t size) {
  return static_cast<char*>(std::aligned_alloc(alignment, size));
}

void FreeBlock(char* block) noexcept { std::free(block); }

void AdviseHugePages(const void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  // Begin rounds up and end rounds down, so only whole huge pages are advised: data at 0x1F0000 of
  // 0x400000 bytes gives 0x200000 to 0x400000.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace tamso
