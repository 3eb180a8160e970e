#include "convert/line_marks.h"

#include <string>

#include "convert/conversion.h"
#include "convert/normalise.h"
#include "convert/source.h"
#include "convert/srecord.h"

namespace tamso {

LineMarks MarkLine(std::string_view line) {
  LineMarks marks;
  // The line as the converter reads it: its first 4096 bytes.
  SourceLine read;
  ReadWholeLine(line, read);
  NormalisedLine stored;
  const StoredForm form = NormaliseSourceLine(read, stored);
  const std::string_view normalised = stored.text();
  marks.cut = form.cut;
  const std::string_view trimmed = form.trimmed;
  const std::size_t offset = form.offset;

  // The normaliser keeps everything before a comment: where it stopped short
  // of the bytes it looked at, an apostrophe begins the comment.
  const std::size_t looked = std::min(trimmed.size(), kMaxStoredLineBytes);
  if (normalised.size() < looked && trimmed[normalised.size()] == '\'') {
    marks.comment = offset + normalised.size();
  }

  // Literals are where the normaliser left the bytes alone: between a quote
  // and the next one, or the end of what it kept.
  for (std::size_t pos = normalised.find('"'); pos != std::string::npos;) {
    const std::size_t close = normalised.find('"', pos + 1);
    const std::size_t end = close == std::string::npos ? normalised.size() : close + 1;
    marks.literals.push_back({offset + pos, offset + end});
    pos = close == std::string::npos ? close : normalised.find('"', end);
  }

  const auto program = ParseProgramLine(stored);
  marks.program = program.has_value();
  // A line whose text lies past the read cut holds something too.
  marks.skipped = !marks.program && (!normalised.empty() || form.cut.has_value());
  if (program) marks.number = {offset, offset + program->numberEnd};
  return marks;
}

}  // namespace tamso
