// Brings a source line into its stored form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "convert/srecord.h"

namespace tamso {

// A line in its stored form, in a buffer of its own that is reused from
// line to line: no allocation, and room for the normaliser's 16-byte stores.
class NormalisedLine {
 public:
  std::string_view text() const { return {bytes_, size_}; }
  // The 255-byte cut dropped bytes that were not comment text.
  bool cut() const { return cut_; }
  // A TAB or an end-of-text mark is among the bytes kept.
  bool holdsTabOrMark() const { return holdsTabOrMark_; }

 private:
  friend void NormaliseLine(std::string_view line, NormalisedLine& out);
  friend void NormaliseLinePortably(std::string_view line, NormalisedLine& out);

  static constexpr std::size_t kRoom = kMaxStoredLineBytes + 1;  // 16 blocks of 16
  alignas(16) char bytes_[kRoom];
  std::size_t size_ = 0;
  bool cut_ = false;
  bool holdsTabOrMark_ = false;
};

// Upper-cases a to z outside string literals, cuts the line at an apostrophe
// that stands outside a literal (a comment), ends it at its first NUL, and
// keeps at most the first 255 bytes. Bytes are taken one by one; nothing is
// decoded. Works on 16 bytes at a time where the processor allows.
void NormaliseLine(std::string_view line, NormalisedLine& out);
// The same a byte at a time, for any processor (the tests compare the two).
void NormaliseLinePortably(std::string_view line, NormalisedLine& out);

// The same into a string.
std::string NormaliseLine(std::string_view line);
// The same into a reused string. Returns true when the 255-byte cut dropped
// bytes that were not comment text.
bool NormaliseLineInto(std::string_view line, std::string& out);

// Splits a normalised line into line number and text (see srecord.h), with
// no search for what the normaliser has already seen.
inline std::optional<ProgramLine> ParseProgramLine(const NormalisedLine& line) {
  auto parsed = ParseShortLine(line.text());
  if (parsed) parsed->mayHoldTabOrMark = line.holdsTabOrMark();
  return parsed;
}

}  // namespace tamso
