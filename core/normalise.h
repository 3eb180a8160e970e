// Brings a source line into its stored form.
#pragma once

#include <string>
#include <string_view>

namespace tamso {

// Upper-cases a to z outside string literals, cuts the line at an apostrophe
// that stands outside a literal (a comment), and keeps at most the first 255
// bytes. Bytes are taken one by one; nothing is decoded.
std::string NormaliseLine(std::string_view line);

// The same into a reused buffer. Returns true when the 255-byte cut dropped
// bytes that were not comment text.
bool NormaliseLineInto(std::string_view line, std::string& out);

}  // namespace tamso
