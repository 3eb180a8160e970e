#include "program_highlighter.h"

#include <QColor>
#include <QPalette>
#include <QScopedValueRollback>
#include <QTextDocument>

namespace {

// The core's marks as the editor's: the same kinds, in the same order.
ProgramHighlighter::Mark MarkOf(tamso::text::EditorMark kind) {
  using Mark = ProgramHighlighter::Mark;
  using tamso::text::EditorMark;
  switch (kind) {
    case EditorMark::kNumber: return Mark::Number;
    case EditorMark::kLiteral: return Mark::Literal;
    case EditorMark::kComment: return Mark::Comment;
    case EditorMark::kSkipped: return Mark::Skipped;
    case EditorMark::kCut: return Mark::Cut;
    case EditorMark::kUnwritable: return Mark::Unwritable;
    case EditorMark::kStandIn: break;
  }
  return Mark::StandIn;
}

bool LaidOver(tamso::text::EditorMark kind) {
  return kind == tamso::text::EditorMark::kUnwritable || kind == tamso::text::EditorMark::kStandIn;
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
    : QSyntaxHighlighter(document), marker_(std::make_unique<tamso::text::EditorLineMarker>(encoding)) {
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
  if (encoding == marker_->encoding()) return;
  marker_ = std::make_unique<tamso::text::EditorLineMarker>(encoding);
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
  // A byte order mark at the very start of the text is no part of line 1.
  const bool atTextStart = currentBlock().blockNumber() == 0 && start == 0;
  for (const tamso::text::MarkedSpan& span : marker_->Mark(tamso::Utf16(line), atTextStart).spans) {
    const auto from = static_cast<qsizetype>(span.from), length = static_cast<qsizetype>(span.to - span.from);
    if (LaidOver(span.kind)) {
      LayOver(start + from, length, MarkOf(span.kind));
    } else {
      setFormat(static_cast<int>(start + from), static_cast<int>(length), formats_[static_cast<int>(MarkOf(span.kind))]);
    }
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
