#include "program_highlighter.h"

#include <QColor>
#include <QPalette>
#include <QScopedValueRollback>
#include <QTextDocument>
#include <algorithm>
#include <string_view>

#include "convert/line_marks.h"
#include "convert/output_path.h"
#include "convert/source.h"

namespace {

// How many bytes the character that starts with `lead` takes, and how many
// UTF-16 units it is in the editor. Only used on bytes that were just
// encoded from the editor's text, so every lead byte is a real one.
struct CharacterSize {
  std::size_t bytes;
  qsizetype units;
};

CharacterSize SizeOf(tamso::TextEncoding encoding, unsigned char lead) {
  switch (encoding) {
    case tamso::TextEncoding::Utf8:
      if (lead < 0x80) return {1, 1};
      if ((lead & 0xE0) == 0xC0) return {2, 1};
      if ((lead & 0xF0) == 0xE0) return {3, 1};
      return {4, 2};  // outside the BMP: a surrogate pair
    case tamso::TextEncoding::ShiftJis:
      return {tamso::ShiftJisLeadByte(lead) ? std::size_t{2} : std::size_t{1}, 1};
    case tamso::TextEncoding::Latin1:
      break;
  }
  return {1, 1};
}

bool IsAscii(QStringView text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

}  // namespace

QTextCharFormat ProgramHighlighter::Format(Mark mark, const EditorColours& colours) {
  QTextCharFormat format;
  switch (mark) {
    case Mark::Number:
      format.setForeground(colours.number);
      break;
    case Mark::Literal:
      format.setForeground(colours.literal);
      break;
    case Mark::Comment:
      format.setForeground(colours.comment);
      break;
    case Mark::Skipped:
      format.setForeground(colours.skipped);
      break;
    case Mark::Cut:
      format.setBackground(colours.cutBackground);
      format.setUnderlineStyle(QTextCharFormat::WaveUnderline);
      format.setUnderlineColor(colours.cutUnderline);
      break;
    case Mark::Unwritable:
      // As a spelling checker marks a word.
      format.setUnderlineStyle(QTextCharFormat::WaveUnderline);
      format.setUnderlineColor(colours.unwritableUnderline);
      break;
    case Mark::StandIn:
      format.setBackground(colours.standInBackground);
      break;
  }
  return format;
}

ProgramHighlighter::ProgramHighlighter(QTextDocument* document, tamso::TextEncoding encoding)
    : QSyntaxHighlighter(document), encoder_(std::make_unique<tamso::TextEncoder>(encoding)) {
  BuildFormats(EditorColoursFor(QPalette()));
  // The base class goes through every changed block itself, deferred or not:
  // for a large file that pass costs as much as loading it. Changes are
  // followed here instead, and not at all while marks are deferred.
  disconnect(document, &QTextDocument::contentsChange, this, nullptr);
  connect(document, &QTextDocument::contentsChange, this, &ProgramHighlighter::MarkChangedBlocks);
}

ProgramHighlighter::~ProgramHighlighter() = default;

void ProgramHighlighter::BuildFormats(const EditorColours& colours) {
  for (const Mark kind : {Mark::Number, Mark::Literal, Mark::Comment, Mark::Skipped, Mark::Cut,
                          Mark::Unwritable, Mark::StandIn}) {
    formats_[static_cast<int>(kind)] = Format(kind, colours);
  }
}

void ProgramHighlighter::setColours(const EditorColours& colours) {
  BuildFormats(colours);
  const QScopedValueRollback guard(marking_, true);
  rehighlight();
}

void ProgramHighlighter::setEncoding(tamso::TextEncoding encoding) {
  if (encoding == encoder_->encoding()) return;
  encoder_ = std::make_unique<tamso::TextEncoder>(encoding);
  const QScopedValueRollback guard(marking_, true);
  rehighlight();
}

void ProgramHighlighter::markBlocks(const QTextBlock& first, const QTextBlock& last) {
  if (!first.isValid()) return;
  for (QTextBlock block = first; block.isValid(); block = block.next()) {
    if (!block.userData()) MarkBlock(block);
    if (block == last) break;
  }
}

// Marks the blocks that a change of the document touched.
void ProgramHighlighter::MarkChangedBlocks(int from, int charsRemoved, int charsAdded) {
  if (deferred_ || marking_) return;
  const QTextDocument* text = document();
  if (from == 0 && charsAdded >= text->characterCount() - 1) {
    // A new text (a file opened): one pass, as block by block costs more.
    const QScopedValueRollback guard(marking_, true);
    rehighlight();
    return;
  }
  const QTextBlock last = text->findBlock(from + charsAdded + (charsRemoved > 0 ? 1 : 0));
  for (QTextBlock block = text->findBlock(from); block.isValid(); block = block.next()) {
    MarkBlock(block);
    if (block == last) break;
  }
}

void ProgramHighlighter::MarkBlock(const QTextBlock& block) {
  const QScopedValueRollback guard(marking_, true);
  rehighlightBlock(block);
}

void ProgramHighlighter::highlightBlock(const QString& text) {
  if (deferred_) return;
  // User data tells a marked block from a deferred one; a block state would
  // make the base class carry on into the next block.
  if (!currentBlockUserData()) setCurrentBlockUserData(new QTextBlockUserData);
  // A line separator (Shift+Enter) stays in the block but ends a line for
  // the conversion.
  qsizetype start = 0;
  for (qsizetype end; (end = text.indexOf(QChar::LineSeparator, start)) >= 0; start = end + 1) {
    MarkLine(start, QStringView(text).sliced(start, end - start));
  }
  MarkLine(start, QStringView(text).sliced(start));
}

// Marks one line that starts at `start` in the block.
void ProgramHighlighter::MarkLine(qsizetype start, QStringView line) {
  // A character the file's encoding cannot hold is marked; the rest of the
  // line is marked as if it were some other character.
  if (!ToBytes(line)) ToBytesAroundUnwritable(line);
  // A byte order mark at the very start of the text is no part of line 1.
  const std::string_view bytes(bytes_.data(), bytes_.size());
  const std::size_t skip = currentBlock().blockNumber() == 0 && start == 0 &&
                                   bytes.starts_with(tamso::kUtf8ByteOrderMark)
                               ? tamso::kUtf8ByteOrderMark.size()
                               : 0;
  // The conversion reads no more of a line than this.
  const std::size_t read = std::min(bytes.size() - skip, tamso::kMaxSourceLineBytes);
  const tamso::LineMarks marks = tamso::MarkLine(bytes.substr(skip, read));

  const auto mark = [&](std::size_t begin, std::size_t end, Mark kind) {
    const qsizetype from = character_[skip + begin];
    const qsizetype to = character_[skip + end];
    if (to > from) setFormat(start + from, to - from, formats_[static_cast<int>(kind)]);
  };
  const std::size_t lineEnd = bytes.size() - skip;
  if (marks.skipped) mark(0, lineEnd, Mark::Skipped);
  if (marks.program) {
    mark(marks.number.begin, marks.number.end, Mark::Number);
    for (const tamso::ByteSpan& literal : marks.literals) {
      mark(literal.begin, literal.end, Mark::Literal);
    }
    // Only a stored line is cut; a skipped line is dropped whole.
    if (marks.cut) mark(*marks.cut, lineEnd, Mark::Cut);
  }
  if (marks.comment) mark(*marks.comment, lineEnd, Mark::Comment);
  for (const auto& [position, length] : unwritable_) LayOver(start + position, length, Mark::Unwritable);
  for (qsizetype i = 0; i < line.size(); ++i) {
    if (tamso::StoodFor(line[i].unicode()) != line[i].unicode()) LayOver(start + i, 1, Mark::StandIn);
  }
}

// Adds a mark's format to the characters' own marks, one at a time: they
// may differ.
void ProgramHighlighter::LayOver(qsizetype position, qsizetype length, Mark kind) {
  for (qsizetype i = position; i < position + length; ++i) {
    QTextCharFormat format = this->format(static_cast<int>(i));
    format.merge(formats_[static_cast<int>(kind)]);
    setFormat(static_cast<int>(i), 1, format);
  }
}

// Encodes `line` into bytes_ and maps each byte offset (and the end) to the
// character that holds it; false when the encoding cannot hold the line.
bool ProgramHighlighter::ToBytes(QStringView line) {
  character_.clear();
  unwritable_.clear();
  if (IsAscii(line)) {
    // One byte per character in every encoding the editor reads.
    bytes_.assign(line.size(), '\0');
    std::transform(line.begin(), line.end(), bytes_.begin(),
                   [](QChar c) { return static_cast<char>(c.unicode()); });
    character_.resize(bytes_.size() + 1);
    for (std::size_t i = 0; i < character_.size(); ++i) character_[i] = static_cast<qsizetype>(i);
    return true;
  }
  if (!encoder_->Encode(line, bytes_)) return false;
  MapBytesToCharacters(line.size());
  return true;
}

// Encodes `line` into bytes_ a character at a time, with a '?' for each
// unit of a character the encoding cannot hold, noted in unwritable_.
void ProgramHighlighter::ToBytesAroundUnwritable(QStringView line) {
  bytes_.clear();
  std::string character;
  for (qsizetype i = 0; i < line.size();) {
    const qsizetype length =
        line[i].isHighSurrogate() && i + 1 < line.size() && line[i + 1].isLowSurrogate() ? 2 : 1;
    if (encoder_->Encode(line.sliced(i, length), character)) {
      bytes_ += character;
    } else {
      unwritable_.emplace_back(i, length);
      bytes_.append(static_cast<std::size_t>(length), '?');
    }
    i += length;
  }
  MapBytesToCharacters(line.size());
}

void ProgramHighlighter::MapBytesToCharacters(qsizetype units) {
  character_.reserve(bytes_.size() + 1);
  qsizetype unit = 0;
  for (std::size_t byte = 0; byte < bytes_.size();) {
    const CharacterSize size = SizeOf(encoder_->encoding(), static_cast<unsigned char>(bytes_[byte]));
    for (std::size_t i = 0; i < size.bytes && byte < bytes_.size(); ++i, ++byte) {
      character_.push_back(unit);
    }
    unit += size.units;
  }
  character_.push_back(std::min(unit, units));
}
