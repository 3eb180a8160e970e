// The output path of a source: its extension replaced by ".s".
#pragma once

#include <string>
#include <string_view>

namespace tamso {

// Tells whether a byte starts a double-byte character, whose second byte is
// then never taken for a separator or a dot; "/" is never a second byte.
using LeadByteTest = bool (*)(unsigned char byte);

inline bool NoLeadBytes(unsigned char) { return false; }
// Lead bytes of Shift-JIS (code page 932).
inline bool ShiftJisLeadByte(unsigned char b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// The extension runs from the last "." that has no "/", "\" or ":" after it
// to the end; a path without one gets ".s" appended.
std::string OutputPathFor(std::string_view sourcePath,
                          LeadByteTest isLeadByte = NoLeadBytes);

}  // namespace tamso
