// The output path of a source: its extension replaced by ".s".
#pragma once

#include <string>
#include <string_view>

#include "bytes.h"

namespace tamso {

// Tells whether a byte starts a double-byte character, whose second byte is
// then never taken for a separator or a dot; "/" is never a second byte.
using LeadByteTest = bool (*)(unsigned char byte);

inline bool NoLeadBytes(unsigned char) { return false; }

// The extension runs from the last "." that has no "/", "\" or ":" after it
// to the end; a path without one gets ".s" appended.
std::string OutputPathFor(std::string_view sourcePath,
                          LeadByteTest isLeadByte = NoLeadBytes);

}  // namespace tamso
