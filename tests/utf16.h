// ASCII text written as UTF-16, as some editors save it.
#pragma once

#include <string>
#include <string_view>

namespace tamso::testing {

inline std::string Utf16(std::string_view ascii, bool bigEndian) {
  std::string wide;
  for (char c : ascii) {
    wide += bigEndian ? '\0' : c;
    wide += bigEndian ? c : '\0';
  }
  return wide;
}

}  // namespace tamso::testing
