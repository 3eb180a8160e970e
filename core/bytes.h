// Byte rules every part of the core shares: what a blank is, and which
// bytes lead a Shift-JIS character.
#pragma once

namespace tamso {

// A blank is any byte up to 0x20: the space and the control characters.
constexpr bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Lead bytes of Shift-JIS (code page 932): the first byte of a double-byte
// character.
constexpr bool ShiftJisLeadByte(unsigned char b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

}  // namespace tamso
