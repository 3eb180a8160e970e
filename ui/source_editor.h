// The editor of the program text: a plain text editor that takes pasted
// and dropped text as the characters it holds, U+2028 and U+2029 included.
#pragma once

#include <QPlainTextEdit>

// It adds no signal, slot or property, so it has no meta-object of its
// own: to Qt it is the plain text editor it extends.
class SourceEditor : public QPlainTextEdit {
 public:
  explicit SourceEditor(QWidget* parent = nullptr) : QPlainTextEdit(parent) {}

 protected:
  // The separators in the text are characters of it, as in an opened file:
  // they go in as their stand-ins, not as line breaks.
  void insertFromMimeData(const QMimeData* source) override;
};
