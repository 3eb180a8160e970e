// What "convert" will make of one line of editor text, in the text's own
// units: the conversion's marks (convert/line_marks) over the line's bytes
// in the file's encoding, mapped back to the characters that gave them.
// Every front end's editor marks its lines with this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/source_text.h"

namespace tamso::text {

enum class EditorMark : std::uint8_t {
  kNumber,   // the line number of a program line
  kLiteral,  // a string literal, its quotes included
  kComment,  // from the apostrophe on: dropped by the conversion
  kSkipped,  // a line that gives no stored line
  kCut,      // past the 255 bytes a stored line holds
  // Laid over the marks above:
  kUnwritable,  // a character the file's encoding cannot hold
  kStandIn,     // U+2028 or U+2029, which the editor holds as a stand-in
};

// Units [from, to) of the line.
struct MarkedSpan {
  EditorMark kind;
  std::size_t from;
  std::size_t to;
};

struct EditorLineMarks {
  bool program = false;  // the line gives a stored line
  // The marks of the conversion first, then those laid over them.
  std::vector<MarkedSpan> spans;
};

class EditorLineMarker {
 public:
  explicit EditorLineMarker(TextEncoding encoding) : encoder_(encoding) {}
  TextEncoding encoding() const { return encoder_.encoding(); }
  // Marks one line (no line break in it). `atTextStart`: the text's first
  // line, whose byte order mark is no part of the line. Valid until the
  // next call.
  const EditorLineMarks& Mark(std::u16string_view line, bool atTextStart);

 private:
  bool ToBytes(std::u16string_view line);
  void ToBytesAroundUnwritable(std::u16string_view line);
  void MapBytesToUnits(std::size_t units);

  TextEncoder encoder_;
  std::string bytes_;                // the line, encoded
  std::string character_;            // scratch: one character, encoded
  std::vector<std::size_t> unitOf_;  // for each byte, and one past the last: its unit
  EditorLineMarks marks_;
};

}  // namespace tamso::text
