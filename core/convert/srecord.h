// Kelvra program image and its Motorola S-record text.
//
// A stored line is: line number (4 bytes, big-endian), length byte L, then
// L bytes of text padded with NULs. L is the smallest value >= text + 1 that
// leaves 3 over when divided by 4, so every stored line fills a multiple of
// four bytes. Each stored line starts a new S3 record; the image is closed
// by the end line (number 0, L = 3) and an S7 record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "files/output_sink.h"

namespace tamso {

// A stored line's records are full but for its last: 16 data bytes each.
inline constexpr std::size_t kRecordDataBytes = 16;

// Low four bits of `value` as one upper-case hexadecimal character.
constexpr char HexDigit(unsigned value) {
  value &= 0x0F;
  return static_cast<char>(value < 10 ? '0' + value : 'A' + (value - 10));
}

// HexDigit's inverse, for either case: the value of every byte that is a
// hexadecimal digit, -1 for any other.
inline constexpr auto kHexDigitValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (unsigned value = 0; value < 16; ++value) {
    const auto digit = static_cast<unsigned char>(HexDigit(value));
    values[digit] = static_cast<signed char>(value);
    if (digit >= 'A') values[digit | 0x20] = static_cast<signed char>(value);  // lower case
  }
  return values;
}();

constexpr int HexValue(char c) { return kHexDigitValues[static_cast<unsigned char>(c)]; }

// The record of one running conversion.
struct ConversionState {
  OutputSink* sink = nullptr;
  std::uint32_t address = 0;  // target address of the next byte placed
  bool endOfText = false;     // set when a 0x1A mark stopped the conversion
};

// The end-of-text mark: it stops the conversion where it stands.
inline constexpr char kEndOfTextMark = 0x1A;
// The longest line the encoder and the normaliser take.
inline constexpr std::size_t kMaxStoredLineBytes = 255;

// A program line split into its number and its text.
struct ProgramLine {
  std::uint32_t number = 0;
  std::string_view text;   // the bytes stored before the NUL fill
  std::size_t numberEnd = 0;  // offset just past the line number's digits
  std::size_t textStart = 0;  // offset of the text in the line
  // False when the text is known to hold neither a TAB nor an end-of-text
  // mark: the layout then need not look for them.
  bool mayHoldTabOrMark = true;
};

// Splits a normalised line into line number and text. A line that does not
// start with a digit, or holds a number with nothing after it, is no program
// line. The line ends at its first NUL and after 255 bytes.
std::optional<ProgramLine> ParseProgramLine(std::string_view line);
// The same for a line known to hold no NUL and at most 255 bytes.
std::optional<ProgramLine> ParseShortLine(std::string_view line);

// The length byte L for a text of `textBytes` bytes (at most 254).
constexpr unsigned StoredTextLength(std::size_t textBytes) {
  return static_cast<unsigned>(((textBytes + 1) & 0xFC) + 3);
}

// Writes the S3 records of one stored line for `line` at state.address and
// advances the address; writes nothing for a line that is no program line.
// In end mode writes the end line and the S7 record instead.
void EncodeLine(std::string_view line, bool endMode, ConversionState& state);

// Writes the stored line of an already parsed program line.
void EncodeProgramLine(const ProgramLine& line, ConversionState& state);

}  // namespace tamso
