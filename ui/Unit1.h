// The main window: the source text, the destination address and the two
// commands "open" and "convert".
#pragma once

#include <QClipboard>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "source_file.h"
#include "source_text.h"

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QFileDialog;
class QHelpEvent;
class QPoint;
class QMimeData;
class QTextDocument;
class ProgramHighlighter;

namespace Ui {
class TForm1;
}

// The editor's text with a line feed at each line break, the one Shift+Enter
// makes included.
QString EditorLines(const QTextDocument& document);

// The application's title: the name the window system knows it by, and the
// caption of its message boxes.
inline constexpr char kApplicationTitle[] = "tamso";

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // The most a file may hold (up to its first NUL byte) to be loaded into
  // the editor: 16 MiB. A text of this size still scrolls and edits without
  // noticeable delay; a larger file is refused.
  static constexpr std::size_t kMemoCapacity = 16u << 20;

  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // The path "convert" writes to; empty while no file is open.
  const std::string& outputFileName() const { return OutputFileName; }

  // "open" with this path, as if chosen in the open dialog: a dropped file,
  // the file named on the command line.
  void OpenFile(const QString& path);

 protected:
  // Puts a text into the editor; may fail part-way, as when memory runs
  // out. A large text goes in piece by piece, the message loop running.
  virtual void FillEditor(const QString& text);

  void changeEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void Button1Click();  // convert
  void Button2Click();  // open
  void RestoreSeparators(QClipboard::Mode mode);

 private:
  void ApplyEditorColours();
  static QString DroppedFile(const QMimeData* data);
  static void AcceptFileDrag(QDragMoveEvent* event);
  void CreateOpenDialog();
  bool ChooseSourceFile(QString& path);
  struct ReadSource;
  class LoadGuard;
  template <typename Work>
  static auto AwayFromWindow(Work work) -> decltype(work());
  void LoadSource(const QString& path);
  void ShowText(const QString& text, tamso::TextEncoding encoding);
  void ShowStartState();
  void ShowPath(const QString& path, const QStringList& notes);
  void ShowStatus(const QString& text, const QStringList& tip, bool warns);
  void TintStatus();
  void FitPath();
  void ForgetSource();  // of the file opened: all but what the editor shows
  std::string EditorText() const;
  bool AskToConvert();
  void ShowNotice(const QString& text);
  void ShowCharacterNote(const QHelpEvent* event);
  QString CharacterUnder(const QPoint& point) const;
  QString CharacterNote(const QString& character) const;
  void ShowError(const QString& message);
  void RunCommand(const std::function<void()>& command);

  std::unique_ptr<Ui::TForm1> ui;
  QFileDialog* OpenDialog1 = nullptr;
  ProgramHighlighter* highlighter_;  // owned by the editor's document
  QString lastFileName_;    // full path last chosen with OK
  QString lastNameFilter_;  // filter of the dialog last closed with OK

  // The path field: the path it shows (empty while it shows a status), the
  // lines of its tool tip, and whether they warn.
  bool loading_ = false;  // a file is being read into the editor
  QString shownPath_;
  QStringList pathTip_;
  bool statusWarns_ = false;

  std::string OutputFileName;
  std::string sourcePath_;  // bytes of the opened file's path
  // The target reads code page 932.
  tamso::TextEncoding sourceEncoding_ = tamso::TextEncoding::ShiftJis;
  std::shared_ptr<const tamso::ShiftJisForms> sourceForms_;
  tamso::TextAfterNul sourceAfterNul_;
};
