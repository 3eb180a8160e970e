/*
 * Builds code page 932 once, in both directions, from the committed tables. Codes are added in
 * ascending order, so a character's first code becomes its code unless kStandardCodes replaces it
 * afterwards.
 */
#include "text/code_page_932.h"

#include "bytes.h"
#include "text/code_page_932_table.h"

namespace tamso::text {

const CodePage932& CodePage932::Get() {
  static const CodePage932 table;
  return table;
}

CodePage932::CodePage932() : characters_(1 << 16), codes_(1 << 16), shared_(1 << 16) {
  std::vector<std::uint8_t> codeCount(1 << 16);
  // Codes in ascending order: the lowest code of a character is its
  // standard one unless kStandardCodes says otherwise.
  const auto add = [&](std::uint16_t code, char16_t c) {
    if (c == 0) return;
    characters_[code] = c;
    // codeCount counts the codes of each character; only the first sets codes_.
    if (codeCount[c]++ == 0) codes_[c] = code;
  };
  for (char16_t c = 0; c < 0x80; ++c) add(c, c);
  for (std::size_t i = 0; i < kSingleByteCount; ++i) {
    add(static_cast<std::uint16_t>(0x80 + i), kSingleByteCharacters[i]);
  }
  std::size_t row = 0;
  for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
    if (!ShiftJisLeadByte(static_cast<unsigned char>(lead))) continue;
    std::size_t column = 0;
    for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
      if (trail == 0x7F) continue;
      // Column skips 0x7F, so trail 0x80 is column 63.
      add(static_cast<std::uint16_t>(lead << 8 | trail), kDoubleByteCharacters[row][column++]);
    }
    // Rows advance only for lead bytes.
    ++row;
  }
  for (std::size_t i = 0; i < kStandardCodeCount; ++i) {
    codes_[kStandardCodes[i].character] = kStandardCodes[i].code;
  }
  // Characters below 0x80 are never marked shared.
  for (std::uint32_t c = 0x80; c < (1 << 16); ++c) shared_[c] = codeCount[c] > 1;
}

}  // namespace tamso::text
