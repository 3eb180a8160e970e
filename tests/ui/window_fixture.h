// What the window's tests share: the window opened fresh for each test in
// a temporary directory, the modal windows answered as they come up, and
// tamso-convert run as a process to say what the output must be.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "Unit1.h"

namespace window_testing {

// How long a wait on the window may take before it counts as a fault: a
// bound with room for a loaded machine, never a measure of speed.
constexpr int kLoadedMachineMs = 60000;

const QString kConvert = QStringLiteral(TAMSO_CONVERT);
const QString kExamples = QStringLiteral(TAMSO_EXAMPLES);

const QString kTitle = QStringLiteral("tamso");
const QString kKelvraFilter = QStringLiteral("Kelvraﾃｷｽﾄ(*.txt,*.kvb)");
const QString kAllFilesFilter = QStringLiteral("すべてのファイル(*.*)");
const QString kEmptyText = QStringLiteral("テキストが空です");
const QString kConfirm = QStringLiteral("このファイルをＳ形式に変換します");
const QString kTooLarge = QStringLiteral("文字列の大きさが ﾒﾓ の制限を越えました.");
const QString kDone = QStringLiteral("convert done.");
const QString kInvalid = QStringLiteral("convert result is invalid.");

QByteArray ReadBytes(const QString& path);
void WriteBytes(const QString& path, const QByteArray& bytes);

// What tamso-convert writes for `source` (saved as prog.kvb in a directory
// of its own), with the given extra arguments.
QByteArray ConvertWithCli(const QByteArray& source, const QStringList& arguments = {});

// The files of a directory, sorted.
QStringList Listing(const QString& dir);

// Clicks the dialog's "Open" button.
void PressOpen(QFileDialog* dialog);
// Puts `path` into the dialog's file name box, as the user types it.
void TypeFileName(QFileDialog* dialog, const QString& path);

// What the user saw in one message box.
struct BoxSeen {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
  Qt::WindowModality modality = Qt::NonModal;
  QWidget* owner = nullptr;
};

// Answers the modal windows that come up, in order, one step each. A modal
// window that no step expects is closed and recorded, so a test never hangs
// on an unexpected box and still sees it.
class ModalScript {
 public:
  ModalScript() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }

  // Picks `path` in the open dialog, optionally after choosing `filter`.
  ModalScript& OpenFile(const QString& path, const QString& filter = {}) {
    return Expect<QFileDialog>([path, filter](QFileDialog* dialog) {
      if (!filter.isEmpty()) SelectFilter(dialog, filter);
      TypeFileName(dialog, path);
      PressOpen(dialog);
    });
  }
  ModalScript& CancelFileDialog() {
    return Expect<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
  }
  // Records the box and clicks `button` in it.
  ModalScript& Box(QMessageBox::StandardButton button, BoxSeen* seen = nullptr);
  // Records the box and presses a key in it.
  ModalScript& BoxKey(Qt::Key key, BoxSeen* seen = nullptr);
  // Any other look at a dialog; the function must close it.
  template <typename Dialog>
  ModalScript& Expect(std::function<void(Dialog*)> answer) {
    steps_.push_back([answer](QWidget* widget) {
      auto* dialog = qobject_cast<Dialog*>(widget);
      if (!dialog) return false;
      answer(dialog);
      return true;
    });
    return *this;
  }

  bool done() const { return steps_.empty() && unexpected_.isEmpty(); }
  QString report() const;

  static BoxSeen See(QMessageBox* box);
  static void SelectFilter(QFileDialog* dialog, const QString& shown);

 private:
  void Poll();

  QTimer timer_;
  std::deque<std::function<bool(QWidget*)>> steps_;
  QStringList unexpected_;
  bool busy_ = false;
};

// The window's state as the user sees it.
struct WindowState {
  QStringList editor;  // the editor's paragraphs as shown
  QString edit1;
  bool button1Enabled = false;
  std::string outputFileName;
  QString edit2;

  bool operator==(const WindowState&) const = default;
};

char* toString(const WindowState& s);

// A fresh window for each test, in a temporary directory of its own.
class WindowFixture : public QObject {
  Q_OBJECT

 protected:
  std::unique_ptr<TForm1> form;
  std::unique_ptr<QTemporaryDir> dir;

  QPlainTextEdit* memo() { return form->findChild<QPlainTextEdit*>(QStringLiteral("Memo1")); }
  QLineEdit* edit1() { return form->findChild<QLineEdit*>(QStringLiteral("Edit1")); }
  QLineEdit* edit2() { return form->findChild<QLineEdit*>(QStringLiteral("Edit2")); }
  QPushButton* button1() { return form->findChild<QPushButton*>(QStringLiteral("Button1")); }
  QPushButton* button2() { return form->findChild<QPushButton*>(QStringLiteral("Button2")); }

  QString InDir(const QString& name) const { return dir->filePath(name); }
  QString MakeFile(const QString& name, const QByteArray& bytes);

  WindowState State();
  // The window before any file is opened.
  static WindowState StartState() { return {{QString()}, QString(), false, {}, "$10000"}; }
  // The window with `path` opened, showing `editor`, writing to `output`.
  WindowState OpenedState(const QStringList& editor, const QString& path, const QString& output) {
    return {editor, path, true, QFile::encodeName(InDir(output)).toStdString(), "$10000"};
  }

  // Clicks "open" and picks `path`; `more` answers what follows.
  bool Open(const QString& path, const QString& filter = {},
            const std::function<void(ModalScript&)>& more = {});
  // Clicks "convert" and confirms; `more` answers what follows.
  bool ConvertConfirmed(const std::function<void(ModalScript&)>& more = {});

  // Types `text` into the focused editor: ASCII as key presses, the rest as
  // an input method commits it.
  void Type(const QString& text);
  // Types `text` as key presses that carry its characters, as a keyboard
  // layout gives Japanese characters (QTest's own key clicks take ASCII).
  static void KeyClicks(QWidget* widget, const QString& text);
  void TypeInEditor(const QString& text) {
    memo()->setFocus();
    Type(text);
  }

  // The error box the user saw says `text`, with the window's title and
  // one "OK", modal over the window.
  void checkErrorBox(const BoxSeen& box, const QString& text);

 private slots:
  void initTestCase() { QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle)); }
  void init();
  void cleanup() {
    form.reset();
    dir.reset();
  }
};

}  // namespace window_testing
