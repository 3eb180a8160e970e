#include "source_editor.h"

#include <QMimeData>

#include "source_text.h"

void SourceEditor::insertFromMimeData(const QMimeData* source) {
  if (!source || !source->hasText()) {
    QPlainTextEdit::insertFromMimeData(source);
    return;
  }
  QMimeData text;
  text.setText(tamso::WithStandIns(source->text()));
  QPlainTextEdit::insertFromMimeData(&text);
}
