// Code page 932, the target's code page (Shift-JIS as Windows has it), in
// both directions. A code is one byte, or lead byte << 8 | trail byte.
#pragma once

#include <cstdint>
#include <vector>

namespace tamso::text {

class CodePage932 {
 public:
  // The table, built on first use from the committed data.
  static const CodePage932& Get();

  // The character of a code; 0 when the code is none of code page 932.
  // ASCII reads as itself, as Windows reads it.
  char16_t CharacterOf(std::uint16_t code) const { return characters_[code]; }
  // The standard code of a character (what Windows writes for it); 0 when
  // the code page has none.
  std::uint16_t CodeOf(char16_t c) const { return codes_[c]; }
  // Whether more than one code reads as `c`.
  bool HasOtherCodes(char16_t c) const { return shared_[c]; }

 private:
  CodePage932();

  std::vector<char16_t> characters_;
  std::vector<std::uint16_t> codes_;
  std::vector<bool> shared_;
};

}  // namespace tamso::text
