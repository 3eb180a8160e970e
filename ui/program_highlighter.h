// Shows in the editor what "convert" will make of each line, before it is
// done: the marks come from the conversion's own rules (tamso::MarkLine).
#pragma once

#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextCharFormat>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "editor_colours.h"
#include "source_text.h"
#include "text/editor_marks.h"

class ProgramHighlighter : public QSyntaxHighlighter {
  Q_OBJECT

 public:
  enum class Mark {
    Number,   // the line number of a program line
    Literal,  // a string literal, its quotes included
    Comment,  // from the apostrophe on: dropped by the conversion
    Skipped,  // a line that gives no stored line
    Cut,      // past the 255 bytes a stored line holds
    // Laid over the marks above:
    Unwritable,  // a character the file's encoding cannot hold: refused by "convert"
    StandIn,     // U+2028 or U+2029, which the editor holds as a stand-in
  };
  // How each mark looks in `colours`; text without a mark keeps the
  // editor's colour. Marks differ by colour alone: a synthesised italic
  // would lean the quotes.
  static QTextCharFormat Format(Mark mark, const EditorColours& colours);

  explicit ProgramHighlighter(QTextDocument* document,
                              tamso::TextEncoding encoding = tamso::TextEncoding::Utf8);
  ~ProgramHighlighter() override;

  tamso::TextEncoding encoding() const { return marker_->encoding(); }
  // The format the highlighter gives `mark` now.
  const QTextCharFormat& markFormat(Mark mark) const { return formats_[static_cast<int>(mark)]; }
  // New colours mark the whole document again.
  void setColours(const EditorColours& colours);
  // Marks are byte offsets in the file's encoding; a new encoding marks the
  // whole document again.
  void setEncoding(tamso::TextEncoding encoding);

  // While deferred, new and changed blocks are left unmarked: marking a
  // whole large file up front costs more than loading it.
  void setDeferred(bool deferred) { deferred_ = deferred; }
  // Marks the blocks from `first` to `last` that are still unmarked; the
  // editor calls it for the blocks it is about to show.
  void markBlocks(const QTextBlock& first, const QTextBlock& last);

 protected:
  void highlightBlock(const QString& text) override;

 private:
  void BuildFormats(const EditorColours& colours);
  void MarkChangedBlocks(int from, int charsRemoved, int charsAdded);
  void MarkBlock(const QTextBlock& block);
  void MarkLine(qsizetype start, QStringView line);
  void LayOver(qsizetype position, qsizetype length, Mark kind);

  bool deferred_ = false;
  bool marking_ = false;  // marks change formats, which the document reports
  std::array<QTextCharFormat, 7> formats_;  // by Mark, built once
  std::unique_ptr<tamso::text::EditorLineMarker> marker_;
};
