#include "line_marks.h"

#include <string>

#include "conversion.h"
#include "normalise.h"
#include "srecord.h"

namespace tamso {

LineMarks MarkLine(std::string_view line) {
  LineMarks marks;
  const std::string_view trimmed = TrimLine(line);
  if (trimmed.empty()) return marks;
  const auto offset = static_cast<std::size_t>(trimmed.data() - line.data());

  std::string normalised;
  const bool cut = NormaliseLineInto(trimmed, normalised);
  // The normaliser keeps everything before a comment: where it stopped short
  // of the bytes it looked at, an apostrophe begins the comment.
  const std::size_t looked = std::min(trimmed.size(), kMaxStoredLineBytes);
  if (normalised.size() < looked && trimmed[normalised.size()] == '\'') {
    marks.comment = offset + normalised.size();
  }
  if (cut) marks.cut = offset + kMaxStoredLineBytes;

  // Literals are where the normaliser left the bytes alone: between a quote
  // and the next one, or the end of what it kept.
  for (std::size_t pos = normalised.find('"'); pos != std::string::npos;) {
    const std::size_t close = normalised.find('"', pos + 1);
    const std::size_t end = close == std::string::npos ? normalised.size() : close + 1;
    marks.literals.push_back({offset + pos, offset + end});
    pos = close == std::string::npos ? close : normalised.find('"', end);
  }

  const auto program = ParseProgramLine(normalised);
  marks.program = program.has_value();
  marks.skipped = !marks.program && !normalised.empty();
  if (program) marks.number = {offset, offset + program->numberEnd};
  return marks;
}

}  // namespace tamso
