/*
 * ParseEscapes turns command-line escape text into raw bytes, and EscapeBytes writes bytes back in
 * those same escapes, so parsing EscapeBytes output gives the original bytes back; "AT\r" parses
 * to A, T, CR.
 */
#include "serial/escapes.h"

#include "convert/srecord.h"

namespace tamso {
std::optional<std::string> ParseEscapes(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    // A backslash as the last character has nothing to escape, so the whole text fails.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'r': bytes += '\r'; break;
      case 'n': bytes += '\n'; break;
      case 't': bytes += '\t'; break;
      case '\\': bytes += '\\'; break;
      case 'x': {
        int value = -1;
        // At most two hex digits are read: "\x414" gives byte 0x41 and then the character '4'.
        // value stays -1 when no digit follows, and that fails.
        for (int digits = 0; digits < 2 && i + 1 < text.size(); ++digits) {
          const int digit = HexValue(text[i + 1]);  // -1 for no digit
          if (digit < 0) break;
          // For "41": 0 then 4, then 4*16+1 = 0x41.
          value = (value < 0 ? 0 : value * 16) + digit;
          ++i;
        }
        if (value < 0) return std::nullopt;
        bytes += static_cast<char>(value);
        break;
      }
      default: return std::nullopt;
    }
  }
  return bytes;
}

std::string EscapeBytes(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (byte >= 0x20 && byte < 0x7F) {
      text += c;
    } else {
      text += "\\x";
      text += HexDigit(byte >> 4);
      text += HexDigit(byte);
    }
  }
  return text;
}

}  // namespace tamso
