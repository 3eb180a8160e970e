// The committed data of code page 932 (code_page_932_table.cpp, generated):
// read only by code_page_932.cpp, which builds both directions from it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamso::text {

// The characters of the single bytes 0x80-0xFF; 0 for none (and for the
// lead bytes).
inline constexpr std::size_t kSingleByteCount = 0x80;
extern const char16_t kSingleByteCharacters[kSingleByteCount];

// The characters of the double-byte codes: a row per lead byte (0x81-0x9F,
// 0xE0-0xFC), a column per trail byte (0x40-0xFC but 0x7F); 0 for none.
inline constexpr std::size_t kLeadByteCount = 60;
inline constexpr std::size_t kTrailByteCount = 188;
extern const char16_t kDoubleByteCharacters[kLeadByteCount][kTrailByteCount];

// A character with more than one code whose standard code (the one Windows
// writes) is not the lowest of them.
struct StandardCode {
  char16_t character;
  std::uint16_t code;
};
extern const StandardCode kStandardCodes[];
extern const std::size_t kStandardCodeCount;

}  // namespace tamso::text
