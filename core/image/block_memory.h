// Large aligned blocks for an image's bytes, from the platform's allocator.
#pragma once

#include <cstddef>

namespace tamso {

// A block of `size` bytes aligned to `alignment` (a power of two that
// divides `size`), or null; given back with FreeBlock.
char* AllocateBlock(std::size_t alignment, std::size_t size);
void FreeBlock(char* block) noexcept;

// Asks for huge pages under a large buffer that is about to be filled: the
// image of a big file would otherwise cost a page fault every 4 KiB. Does
// nothing where the platform has no such advice.
void AdviseHugePages(const void* data, std::size_t size);

}  // namespace tamso
