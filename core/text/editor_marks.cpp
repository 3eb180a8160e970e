#include "text/editor_marks.h"

#include <algorithm>

#include "bytes.h"
#include "convert/line_marks.h"
#include "convert/source.h"

namespace tamso::text {
namespace {

// How many bytes the character that starts with `lead` takes, and how many
// UTF-16 units it is. Only used on bytes just encoded from the text, so
// every lead byte is a real one.
struct CharacterSize {
  std::size_t bytes;
  std::size_t units;
};

CharacterSize SizeOf(TextEncoding encoding, unsigned char lead) {
  switch (encoding) {
    case TextEncoding::Utf8:
      if (lead < 0x80) return {1, 1};
      if ((lead & 0xE0) == 0xC0) return {2, 1};
      if ((lead & 0xF0) == 0xE0) return {3, 1};
      return {4, 2};  // outside the BMP: a surrogate pair
    case TextEncoding::ShiftJis:
      return {ShiftJisLeadByte(lead) ? std::size_t{2} : std::size_t{1}, 1};
    case TextEncoding::Latin1:
      break;
  }
  return {1, 1};
}

bool IsAscii(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c < 0xDC00; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c < 0xE000; }

}  // namespace

const EditorLineMarks& EditorLineMarker::Mark(std::u16string_view line, bool atTextStart) {
  marks_.spans.clear();
  std::vector<MarkedSpan> unwritable;
  // A character the encoding cannot hold is marked; the rest of the line
  // is marked as if it were some other character.
  if (!ToBytes(line)) {
    ToBytesAroundUnwritable(line);
    unwritable = marks_.spans;
    marks_.spans.clear();
  }
  const std::string_view bytes = bytes_;
  const std::size_t skip = atTextStart && bytes.starts_with(kUtf8ByteOrderMark) ? kUtf8ByteOrderMark.size() : 0;
  // The conversion reads no more of a line than this.
  const std::size_t read = std::min(bytes.size() - skip, kMaxSourceLineBytes);
  const LineMarks found = MarkLine(bytes.substr(skip, read));

  const auto mark = [&](std::size_t begin, std::size_t end, EditorMark kind) {
    const std::size_t from = unitOf_[skip + begin];
    const std::size_t to = unitOf_[skip + end];
    if (to > from) marks_.spans.push_back({kind, from, to});
  };
  const std::size_t lineEnd = bytes.size() - skip;
  if (found.skipped) mark(0, lineEnd, EditorMark::kSkipped);
  if (found.program) {
    mark(found.number.begin, found.number.end, EditorMark::kNumber);
    for (const ByteSpan& literal : found.literals) mark(literal.begin, literal.end, EditorMark::kLiteral);
    // Only a stored line is cut; a skipped line is dropped whole.
    if (found.cut) mark(*found.cut, lineEnd, EditorMark::kCut);
  }
  if (found.comment) mark(*found.comment, lineEnd, EditorMark::kComment);
  marks_.program = found.program;
  marks_.spans.insert(marks_.spans.end(), unwritable.begin(), unwritable.end());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (StoodFor(line[i]) != line[i]) marks_.spans.push_back({EditorMark::kStandIn, i, i + 1});
  }
  return marks_;
}

// Encodes `line` into bytes_ and maps each byte to its unit; false when the
// encoding cannot hold the line.
bool EditorLineMarker::ToBytes(std::u16string_view line) {
  unitOf_.clear();
  if (IsAscii(line)) {
    // One byte per character in every encoding.
    bytes_.assign(line.size(), '\0');
    std::transform(line.begin(), line.end(), bytes_.begin(), [](char16_t c) { return static_cast<char>(c); });
    unitOf_.resize(bytes_.size() + 1);
    for (std::size_t i = 0; i < unitOf_.size(); ++i) unitOf_[i] = i;
    return true;
  }
  if (!encoder_.Encode(line, bytes_)) return false;
  MapBytesToUnits(line.size());
  return true;
}

// Encodes `line` a character at a time, with a '?' for each unit of a
// character the encoding cannot hold, noted as a span in marks_.
void EditorLineMarker::ToBytesAroundUnwritable(std::u16string_view line) {
  bytes_.clear();
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t length =
        IsHighSurrogate(line[i]) && i + 1 < line.size() && IsLowSurrogate(line[i + 1]) ? 2 : 1;
    if (encoder_.Encode(line.substr(i, length), character_)) {
      bytes_ += character_;
    } else {
      marks_.spans.push_back({EditorMark::kUnwritable, i, i + length});
      bytes_.append(length, '?');
    }
    i += length;
  }
  MapBytesToUnits(line.size());
}

void EditorLineMarker::MapBytesToUnits(std::size_t units) {
  unitOf_.clear();
  unitOf_.reserve(bytes_.size() + 1);
  std::size_t unit = 0;
  for (std::size_t byte = 0; byte < bytes_.size();) {
    const CharacterSize size = SizeOf(encoder_.encoding(), static_cast<unsigned char>(bytes_[byte]));
    for (std::size_t i = 0; i < size.bytes && byte < bytes_.size(); ++i, ++byte) unitOf_.push_back(unit);
    unit += size.units;
  }
  unitOf_.push_back(std::min(unit, units));
}

}  // namespace tamso::text
