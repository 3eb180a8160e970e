// Code page 932 as the window read and wrote it through Qt's converters
// (ICU), before the table moved into the core: the source that the core's
// committed table is generated from, and that a test checks it against.
#pragma once

#include <cstdint>
#include <vector>

namespace tamso {

struct CodePage932FromQt {
  // The character of each code (one byte, or lead << 8 | trail); 0 for none.
  std::vector<char16_t> characters;
  // The standard code of each character (what Windows writes); 0 for none.
  std::vector<std::uint16_t> codes;
  // Whether more than one code reads as the character.
  std::vector<bool> shared;
  // False when this Qt has no converter for code page 932.
  bool valid = false;
};

// Reads every one- and two-byte code through Qt's converter.
CodePage932FromQt ReadCodePage932FromQt();

}  // namespace tamso
