// What the conversion will make of each part of a source line, in byte
// offsets of the line as the editor holds it: for showing it before it is done.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tamso {

struct ByteSpan {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte
  bool operator==(const ByteSpan&) const = default;
};

struct LineMarks {
  bool program = false;  // becomes a stored line
  bool skipped = false;  // holds something, but no stored line comes of it
  ByteSpan number;                     // the line number, on a program line
  std::vector<ByteSpan> literals;      // string literals, their quotes included
  std::optional<std::size_t> comment;  // the apostrophe that starts the dropped comment
  std::optional<std::size_t> cut;      // the first byte past what a stored line holds
};

// Marks one line by the rules of the conversion itself: trimming, the
// normaliser's literals and comments, the encoder's line number and text.
LineMarks MarkLine(std::string_view line);

}  // namespace tamso
