// The main window driven as a user drives it: real files in temporary
// directories, clicks and keys on the real window on an X server, the file
// dialog and the message boxes answered as they come up, and tamso-convert
// run as a process to say what the output must be.
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontInfo>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRandomGenerator>
#include <QPushButton>
#include <QTemporaryDir>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "Unit1.h"
#include "convert/conversion.h"
#include "program_highlighter.h"
#include "convert/source.h"
#include "source_text.h"

namespace {

// Path of the command-line converter, taken from a build macro; ConvertWithCli runs it, and its
// output is the expected result in each conversion test. kExamples is a folder whose .kvb files
// each become a row of convertMatchesCli_data.
const QString kConvert = QStringLiteral(TAMSO_CONVERT);
const QString kExamples = QStringLiteral(TAMSO_EXAMPLES);

// The texts below are compared exactly with what the window shows, so a change to any message or
// caption in the window must be made here too. kTitle is checked as the title of every message
// box.
const QString kTitle = QStringLiteral("tamso");
// Filter captions of the open dialog; dialogFiltersAndMemory expects this pair in this order, with
// the Kelvra filter chosen the first time the dialog opens.
const QString kKelvraFilter = QStringLiteral("Kelvraﾃｷｽﾄ(*.txt,*.kvb)");
const QString kAllFilesFilter = QStringLiteral("すべてのファイル(*.*)");
const QString kEmptyText = QStringLiteral("テキストが空です");
const QString kConfirm = QStringLiteral("このファイルをＳ形式に変換します");
const QString kTooLarge = QStringLiteral("文字列の大きさが ﾒﾓ の制限を越えました.");
// Edit1 shows one of these after "convert". The rows that expect kInvalid hold a NUL, the 0x1A
// mark or an over-long line; rows with only other warnings still expect kDone.
const QString kDone = QStringLiteral("convert done.");
const QString kInvalid = QStringLiteral("convert result is invalid.");

// On a read failure it returns a marked text rather than failing, so a QCOMPARE against expected
// bytes fails and shows the path in its diff.
QByteArray ReadBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "<cannot read " + path.toUtf8() + ">";
  return file.readAll();
}

// QVERIFY and QCOMPARE return from this helper only: a failed write marks the test failed while
// the caller goes on, and that caller then fails on its own checks.
void WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
  QCOMPARE(file.write(bytes), bytes.size());
}

// What tamso-convert writes for `source` (saved as prog.kvb in a directory
// of its own), with the given extra arguments.
QByteArray ConvertWithCli(const QByteArray& source, const QStringList& arguments = {}) {
  // Writes the source as prog.kvb in a fresh temporary folder, so the output is always prog.s and
  // nothing from the test's own folder can interfere.
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("prog.kvb"));
  QFile file(path);
  // Any failure yields a marked text that cannot equal real output, and convertMatchesCli rejects
  // it because it starts with neither "S3" nor "S7".
  if (!file.open(QIODevice::WriteOnly) || file.write(source) != source.size()) return "<no source>";
  file.close();
  QProcess process;
  // "-q" and the path come after the caller's extra arguments, such as {"-a", "$10000"}; the list
  // is copied because `arguments` is const.
  process.start(kConvert, QStringList(arguments) << QStringLiteral("-q") << path);
  // Waits with no time limit. A crash counts as a failure as well as a non-zero exit code, and its
  // standard error goes into the marked text.
  if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    return "<tamso-convert failed: " + process.readAllStandardError() + ">";
  }
  // The converter puts its output next to the source with the .kvb suffix replaced, so prog.kvb
  // gives prog.s.
  return ReadBytes(dir.filePath(QStringLiteral("prog.s")));
}

// The files of a directory, sorted.
QStringList Listing(const QString& dir) {
  // Folders and hidden entries are listed too, so a folder or a leftover temporary file next to
  // the output makes the comparison fail; sorting by name keeps the comparison stable.
  return QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                             QDir::Name);
}

// Clicks the dialog's "Open" button.
void PressOpen(QFileDialog* dialog) {
  // Looks up the widget-based QFileDialog's internal object names. If the button is not found,
  // nothing is clicked, the dialog stays open, and ModalScript's next poll records it as
  // unexpected and rejects it.
  auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
  QAbstractButton* open = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
  if (open) QTest::mouseClick(open, Qt::LeftButton);
}

// Puts `path` into the dialog's file name box, as the user types it.
void TypeFileName(QFileDialog* dialog, const QString& path) {
  // The text is set on the name box directly rather than typed key by key. Focus comes first, so
  // the dialog's Open button acts on this box.
  if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
    name->setFocus();
    name->setText(path);
  }
}

// What the user saw in one message box.
struct BoxSeen {
  // One field per thing the tests check on a message box; the button and text fields are compared
  // as they were before the box was answered.
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  // The standard button that was the default, or NoButton; convertMatchesCli expects Ok here.
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
  Qt::WindowModality modality = Qt::NonModal;
  // The box's parent widget; checkErrorBox requires it to be the form, so the box is tied to the
  // main window.
  QWidget* owner = nullptr;
};

// Answers the modal windows that come up, in order, one step each. A modal
// window that no step expects is closed and recorded, so a test never hangs
// on an unexpected box and still sees it.
class ModalScript {
 public:
  // The 5 ms timer is what answers dialogs. A click that opens a modal window blocks in that
  // window's own event loop, and the timer still fires there. So a script must be built and filled
  // before the click that brings its windows up.
  ModalScript() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }

  // Picks `path` in the open dialog, optionally after choosing `filter`.
  ModalScript& OpenFile(const QString& path, const QString& filter = {}) {
    // path and filter are captured by value, because the step runs later from the timer, after the
    // caller's arguments may be gone.
    return Expect<QFileDialog>([path, filter](QFileDialog* dialog) {
      if (!filter.isEmpty()) SelectFilter(dialog, filter);
      TypeFileName(dialog, path);
      PressOpen(dialog);
    });
  }
  // Rejecting makes the dialog's event loop return as if the user pressed Cancel.
  ModalScript& CancelFileDialog() {
    return Expect<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
  }
  // Records the box and clicks `button` in it.
  ModalScript& Box(QMessageBox::StandardButton button, BoxSeen* seen = nullptr) {
    // The box is recorded before the click, because the click closes it. If `button` is not in the
    // box, nothing is clicked; the box stays up and the next poll records it as unexpected.
    return Expect<QMessageBox>([button, seen](QMessageBox* box) {
      if (seen) *seen = See(box);
      if (QAbstractButton* b = box->button(button)) QTest::mouseClick(b, Qt::LeftButton);
    });
  }
  // Records the box and presses a key in it.
  ModalScript& BoxKey(Qt::Key key, BoxSeen* seen = nullptr) {
    // The key goes to the box itself. The tests use Return to take the default button and Escape
    // to cancel.
    return Expect<QMessageBox>([key, seen](QMessageBox* box) {
      if (seen) *seen = See(box);
      QTest::keyClick(box, key);
    });
  }
  // Any other look at a dialog; the function must close it.
  template <typename Dialog>
  ModalScript& Expect(std::function<void(Dialog*)> answer) {
    // Each step checks the window's type first. A mismatch returns false, so Poll records the
    // window as unexpected and leaves the step in place. done() then stays false and the report
    // says how many steps are still waiting.
    steps_.push_back([answer](QWidget* widget) {
      auto* dialog = qobject_cast<Dialog*>(widget);
      if (!dialog) return false;
      answer(dialog);
      return true;
    });
    return *this;
  }

  // True only when every step was used and nothing unexpected came up; a box that never appeared
  // fails a test just as an extra box does.
  bool done() const { return steps_.empty() && unexpected_.isEmpty(); }
  // Text for qWarning and QVERIFY2 on failure, such as "1 step(s) left; unexpected: QMessageBox
  // "..."".
  QString report() const {
    return QStringLiteral("%1 step(s) left; unexpected: %2")
        .arg(steps_.size())
        .arg(unexpected_.isEmpty() ? QStringLiteral("none")
                                   : unexpected_.join(QStringLiteral("; ")));
  }

  // defaultButton() gives a button object; standardButton maps it back to its StandardButton value
  // so it can be compared with an enum.
  static BoxSeen See(QMessageBox* box) {
    return {box->windowTitle(),
            box->text(),
            box->icon(),
            box->standardButtons(),
            box->standardButton(box->defaultButton()),
            box->windowModality(),
            box->parentWidget()};
  }

  // Moves with Home and then Down, one item per key, until the shown text matches. The loop stops
  // after count() keys, so a missing caption leaves the last item chosen rather than looping
  // forever.
  static void SelectFilter(QFileDialog* dialog, const QString& shown) {
    auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    if (!combo) return;
    // Arrow keys on the list, as a user picks without opening it.
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Home);
    for (int i = 0; i < combo->count() && combo->currentText() != shown; ++i) {
      QTest::keyClick(combo, Qt::Key_Down);
    }
  }

 private:
  // busy_ guards against the timer firing again while a step runs. Steps wait for windows and
  // click, so they run nested event loops; without the guard, a second Poll could answer the same
  // window again or start on the next step too early.
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    // No modal window, or one still hidden: nothing to answer on this tick.
    if (!modal || !modal->isVisible() || busy_) return;
    busy_ = true;
    // The user answers a window that has the keyboard focus.
    modal->activateWindow();
    if (!QTest::qWaitForWindowActive(modal))
      unexpected_ << QStringLiteral("modal window never active");
    // No step left, or the front step's type does not match: the window's class and its text (for
    // a box) or its title (for anything else) are recorded.
    if (steps_.empty() || !steps_.front()(modal)) {
      const auto* box = qobject_cast<QMessageBox*>(modal);
      unexpected_ << QStringLiteral("%1 \"%2\"")
                         .arg(modal->metaObject()->className(),
                              box ? box->text() : modal->windowTitle());
      // A dialog is rejected so its exec() returns and the blocked click can finish; any other
      // modal widget is closed.
      if (auto* dialog = qobject_cast<QDialog*>(modal))
        dialog->reject();
      else
        modal->close();
    } else {
      // A step is removed only after it has answered a window.
      steps_.pop_front();
    }
    busy_ = false;
  }

  // Owned by the script, so polling stops when the script goes out of scope; tests put scripts in
  // their own blocks for that reason.
  QTimer timer_;
  // Steps in the order their windows are expected to appear; only the front one is tried.
  std::deque<std::function<bool(QWidget*)>> steps_;
  QStringList unexpected_;
  bool busy_ = false;
};

// The window's state as the user sees it.
struct WindowState {
  // One entry per text block. An empty editor gives one empty string, and text that ends with a
  // break has an extra empty last entry: "10 a\n20 b\n" gives {"10 a", "20 b", ""}.
  QStringList editor;  // the editor's paragraphs as shown
  // Shows the opened path after "open", and a status such as kDone after "convert".
  QString edit1;
  bool button1Enabled = false;
  // Kept as the form returns it, in the file system's byte form; OpenedState builds it with
  // QFile::encodeName to match.
  std::string outputFileName;
  QString edit2;

  // Compared as a whole, so one QCOMPARE checks every visible part of the window.
  bool operator==(const WindowState&) const = default;
};

// QTest finds this overload by argument-dependent lookup and prints it when a QCOMPARE of two
// states fails. The editor is joined with '|' and cut to 200 characters, so a big file does not
// flood the log; qstrdup gives the new[] buffer that QTest frees.
char* toString(const WindowState& s) {
  return qstrdup(
      QStringLiteral(
          "editor %1 line(s) [%2], Edit1 \"%3\", Button1 %4, output \"%5\", Edit2 \"%6\"")
          .arg(s.editor.size())
          .arg(s.editor.join(QLatin1Char('|')).left(200))
          .arg(s.edit1)
          .arg(s.button1Enabled ? "enabled" : "disabled")
          .arg(QString::fromStdString(s.outputFileName), s.edit2)
          .toUtf8()
          .constData());
}


// The marks of one editor line, a letter per character: N number, L literal,
// C comment, S skipped, X cut, "." none, "?" a format that is none of them.
QString MarksOf(const QTextBlock& block) {
  using Mark = ProgramHighlighter::Mark;
  // Each highlighter mark and its letter; a format not in this table shows as '?'.
  const std::pair<Mark, QChar> letters[] = {{Mark::Number, 'N'},
                                            {Mark::Literal, 'L'},
                                            {Mark::Comment, 'C'},
                                            {Mark::Skipped, 'S'},
                                            {Mark::Cut, 'X'}};
  // length() counts the block's closing separator, hence the minus one; each character starts as
  // '.', unmarked.
  QString marks(block.length() - 1, QLatin1Char('.'));
  // Reads the layout's formats, where the highlighter's marks go, not the document's character
  // formats; highlighting() checks that those character formats stay unmarked.
  for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
    QChar letter = '?';
    for (const auto& [mark, l] : letters) {
      // The loop does not stop at the first match, so if two marks had equal formats the later one
      // in the table would win.
      if (range.format == ProgramHighlighter::Format(mark)) letter = l;
    }
    // Bounded by the text length as well, so a range reaching past the text cannot write beyond
    // `marks`.
    for (int i = range.start; i < range.start + range.length && i < marks.size(); ++i)
      marks[i] = letter;
  }
  return marks;
}

QStringList MarksOf(const QTextDocument* document) {
  QStringList marks;
  // One string per block, in document order, matching the row layout of highlighting_data.
  for (QTextBlock b = document->begin(); b.isValid(); b = b.next()) marks << MarksOf(b);
  return marks;
}

QString Repeat(char letter, int count) { return QString(count, QLatin1Char(letter)); }

// Drags `data` onto `target` and drops it there, as the window system
// delivers a drag from a file manager. True when the drop was taken.
bool DragAndDrop(QWidget* target, const QMimeData& data,
                 Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction) {
  // Drops at the widget's centre, sending enter, move and drop in the order a window system
  // delivers them. A refused enter stops the sequence there and returns false, as a real drag
  // would end.
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDragMoveEvent move(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  // QDropEvent takes a floating-point position, unlike the enter and move events.
  QDropEvent drop(QPointF(at), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

// What a file manager puts on a drag of files: their URLs and their paths.
std::unique_ptr<QMimeData> FileDrag(const QStringList& paths) {
  // An entry containing "://" is taken as a URL as written; any other is a local path. The paths,
  // joined by line breaks, also go in as text, so a widget that takes text sees them too. Callers
  // dereference the returned pointer within a single full expression, which keeps the data alive
  // for the whole drag.
  auto data = std::make_unique<QMimeData>();
  QList<QUrl> urls;
  for (const QString& path : paths)
    urls << (path.contains(QLatin1String("://")) ? QUrl(path) : QUrl::fromLocalFile(path));
  data->setUrls(urls);
  data->setText(paths.join(QLatin1Char('\n')));
  return data;
}

// Limits the size of any file this process writes, as a full disk does;
// writes past it fail instead of raising SIGXFSZ. Undone when destroyed.
class FileSizeLimit {
 public:
  // Only the soft limit changes; the hard limit is kept. SIGXFSZ is ignored so an over-limit write
  // fails with an error the window can report, instead of ending the test process. ok_ is false
  // when reading or setting the limit fails, and diskFullOnConvert checks it.
  explicit FileSizeLimit(rlim_t bytes) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // The limit is put back first and the handler after it, in reverse order of the constructor. The
  // limit covers every file the process writes while the object is alive.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = SIG_DFL;
  bool ok_ = false;
};
}  // namespace

// The window with a fault injected where the editor takes a text: the next
// `failures` fills put half the text in and then run out of memory.
class FailingFillForm : public TForm1 {
 public:
  // Each failing fill lowers this by one; failedLoadLeavesNoMix checks that it reaches zero, so
  // every planned failure really happened.
  int failures = 0;

 protected:
  // A failing fill leaves the editor holding half of the text before it throws, so the form must
  // recover from a part-filled editor, not an untouched one. With failures 2, the fill of the new
  // text and the refill of the old one both fail.
  void FillEditor(const QString& text) override {
    if (failures == 0) return TForm1::FillEditor(text);
    --failures;
    TForm1::FillEditor(text.left(text.size() / 2));
    throw std::bad_alloc();
  }
};

class WindowTest : public QObject {
  Q_OBJECT

 private:
  // Both are recreated for every test in init(). The form is reset before the folder in cleanup(),
  // so the window is gone before the files it refers to are deleted.
  std::unique_ptr<TForm1> form;
  std::unique_ptr<QTemporaryDir> dir;

  // Controls are looked up by object name on each call, so the helpers also work after a test
  // replaces `form` with another form.
  QPlainTextEdit* memo() { return form->findChild<QPlainTextEdit*>(QStringLiteral("Memo1")); }
  QLineEdit* edit1() { return form->findChild<QLineEdit*>(QStringLiteral("Edit1")); }
  QLineEdit* edit2() { return form->findChild<QLineEdit*>(QStringLiteral("Edit2")); }
  QPushButton* button1() { return form->findChild<QPushButton*>(QStringLiteral("Button1")); }
  QPushButton* button2() { return form->findChild<QPushButton*>(QStringLiteral("Button2")); }

  QString InDir(const QString& name) const { return dir->filePath(name); }

  // Creates parent folders first, so names such as "sub/b.txt" or "my.dir/prog" work.
  QString MakeFile(const QString& name, const QByteArray& bytes) {
    const QString path = InDir(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    WriteBytes(path, bytes);
    return path;
  }

  // Reads every block of the document, so the trailing empty block after a final line break is
  // counted too.
  WindowState State() {
    WindowState s;
    for (QTextBlock b = memo()->document()->begin(); b.isValid(); b = b.next())
      s.editor << b.text();
    s.edit1 = edit1()->text();
    s.button1Enabled = button1()->isEnabled();
    s.outputFileName = form->outputFileName();
    s.edit2 = edit2()->text();
    return s;
  }

  // The window before any file is opened.
  static WindowState StartState() { return {{QString()}, QString(), false, {}, "$10000"}; }
  // The window with `path` opened, showing `editor`, writing to `output`.
  WindowState OpenedState(const QStringList& editor, const QString& path, const QString& output) {
    // Any opened file enables "convert" and leaves the address at the default; the output path is
    // built the same way the form stores it.
    return {editor, path, true, QFile::encodeName(InDir(output)).toStdString(), "$10000"};
  }

  // Clicks "open" and picks `path`; `more` answers what follows.
  bool Open(const QString& path, const QString& filter = {},
            const std::function<void(ModalScript&)>& more = {}) {
    // The script must exist before the click, because the click blocks while the dialog is up.
    // Returns whether every expected window came and nothing else did, and logs the report if not.
    ModalScript script;
    script.OpenFile(path, filter);
    if (more) more(script);
    QTest::mouseClick(button2(), Qt::LeftButton);
    if (!script.done()) qWarning("open %s: %s", qPrintable(path), qPrintable(script.report()));
    return script.done();
  }

  // Clicks "convert" and confirms; `more` answers what follows.
  bool ConvertConfirmed(const std::function<void(ModalScript&)>& more = {}) {
    // The confirmation box is always the first step; windows added by `more` are expected after
    // it, such as an error box that follows the confirmation.
    ModalScript script;
    script.Box(QMessageBox::Ok);
    if (more) more(script);
    QTest::mouseClick(button1(), Qt::LeftButton);
    if (!script.done()) qWarning("convert: %s", qPrintable(script.report()));
    return script.done();
  }

  // Types `text` into the focused editor: ASCII as key presses, the rest as
  // an input method commits it.
  void Type(const QString& text) {
    // ASCII goes through key clicks. Every other character goes in as an input method commit, the
    // way a Japanese input method delivers it; a surrogate pair, such as an emoji, is committed as
    // one string so it is never split.
    for (qsizetype i = 0; i < text.size();) {
      if (text[i].unicode() < 0x80) {
        QTest::keyClick(memo(), text[i].toLatin1());
        ++i;
        continue;
      }
      // Two QChars for a high surrogate, so the commit holds the whole character.
      const qsizetype length = text[i].isHighSurrogate() ? 2 : 1;
      QInputMethodEvent commit;
      commit.setCommitString(text.mid(i, length));
      QApplication::sendEvent(memo(), &commit);
      i += length;
    }
  }

  // Types `text` as key presses that carry its characters, as a keyboard
  // layout gives Japanese characters (QTest's own key clicks take ASCII).
  static void KeyClicks(QWidget* widget, const QString& text) {
    // The length is taken before the ASCII test, so a surrogate pair goes out as one key event
    // carrying both halves. Unlike Type, every character goes through the key event path, with
    // Key_unknown and the text.
    for (qsizetype i = 0; i < text.size();) {
      const qsizetype length = text[i].isHighSurrogate() ? 2 : 1;
      if (text[i].unicode() < 0x80)
        QTest::keyClick(widget, text[i].toLatin1());
      else
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, text.mid(i, length),
                            Qt::NoModifier);
      i += length;
    }
  }

  void TypeInEditor(const QString& text) {
    memo()->setFocus();
    Type(text);
  }

 private slots:
  // The name is set once, before any window is built in init(), so every form in the run sees the
  // same application name.
  void initTestCase() { QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle)); }

  // Waits until the window is shown and active, so key clicks reach it. The control check at the
  // end means the helper accessors never return null in a test.
  void init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    form = std::make_unique<TForm1>();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QVERIFY(memo() && edit1() && edit2() && button1() && button2());
  }

  // Form before folder, as noted at the fields.
  void cleanup() {
    form.reset();
    dir.reset();
  }

  // ---- start-up and layout ----

  void startState() {
    // At start the focus is on "open", both as the form's focus widget and, once the window is
    // active, as the application's.
    QCOMPARE(form->objectName(), QStringLiteral("Form1"));
    QCOMPARE(form->focusWidget(), button2());
    form->activateWindow();
    QTRY_COMPARE(QApplication::focusWidget(), button2());
    QCOMPARE(form->windowTitle(), QStringLiteral("tamso ver1.0b'"));
    QCOMPARE(form->windowHandle()->title(), QStringLiteral("tamso ver1.0b'"));
    // The frame geometry includes the window decoration, so its top-left corner is where the
    // window itself was placed.
    QCOMPARE(form->frameGeometry().topLeft(), QPoint(200, 107));
    QCOMPARE(form->size(), QSize(603, 375));
    QCOMPARE(State(), StartState());
    QCOMPARE(button1()->text(), QStringLiteral("convert"));
    QCOMPARE(button2()->text(), QStringLiteral("open"));
    QVERIFY(button2()->isEnabled());
    QCOMPARE(form->findChild<QLabel*>(QStringLiteral("Label1"))->text(),
             QStringLiteral("Dest addr:"));
    // The dialog is a lasting child of the form, reused for each "open"; that is why
    // dialogFiltersAndMemory can see the last path and filter again.
    auto* dialog = form->findChild<QFileDialog*>(QStringLiteral("OpenDialog1"));
    QVERIFY(dialog);
    QVERIFY(!dialog->isVisible());
  }

  // Fixed pixel rectangles for each control in its parent.
  void controlGeometry_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QRect>("rect");
    QTest::newRow("Edit1") << "Edit1"
                           << "QLineEdit" << QRect(16, 8, 320, 20);
    QTest::newRow("Memo1") << "Memo1"
                           << "QPlainTextEdit" << QRect(16, 40, 560, 249);
    QTest::newRow("Edit2") << "Edit2"
                           << "QLineEdit" << QRect(288, 312, 73, 20);
    QTest::newRow("Button1") << "Button1"
                             << "QPushButton" << QRect(400, 312, 75, 25);
    QTest::newRow("Button2") << "Button2"
                             << "QPushButton" << QRect(496, 312, 75, 25);
  }

  void controlGeometry() {
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QRect, rect);
    auto* control = form->findChild<QWidget*>(name);
    QVERIFY(control);
    QCOMPARE(control->metaObject()->className(), className);
    QCOMPARE(control->geometry(), rect);
    // A bigger window moves and stretches nothing.
    form->resize(900, 700);
    QCOMPARE(control->geometry(), rect);
    form->showMaximized();
    QCOMPARE(control->geometry(), rect);
  }

  // The label must be wide enough for its text and must end before Edit2 begins, so no part of the
  // caption is hidden.
  void labelShowsWholeCaption() {
    auto* label = form->findChild<QLabel*>(QStringLiteral("Label1"));
    QCOMPARE(label->pos(), QPoint(224, 320));
    QVERIFY(label->width() >= label->fontMetrics().horizontalAdvance(label->text()));
    QVERIFY(label->geometry().right() < edit2()->geometry().left());
  }

  // Exact font families and pixel sizes, so this test needs those fonts installed where it runs.
  void fonts() {
    const QFontInfo window(form->font());
    QCOMPARE(window.family(), QStringLiteral("DejaVu Sans"));
    QCOMPARE(window.pixelSize(), 12);
    QCOMPARE(QFontInfo(button2()->font()).family(), QStringLiteral("DejaVu Sans"));
    const QFontInfo editor(memo()->font());
    QCOMPARE(editor.family(), QStringLiteral("Inconsolata"));
    QCOMPARE(editor.pixelSize(), 13);
    QCOMPARE(memo()->palette().color(QPalette::Text), QColor(Qt::black));
  }

  void editorSettings() {
    QCOMPARE(memo()->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(memo()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(memo()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(!memo()->isReadOnly());
    QVERIFY(edit1()->isReadOnly());
    // Enter breaks the line; Tab leaves the editor and types nothing.
    TypeInEditor(QStringLiteral("10 a"));
    QTest::keyClick(memo(), Qt::Key_Return);
    QTest::keyClicks(memo(), QStringLiteral("20 b"));
    QTest::keyClick(memo(), Qt::Key_Tab);
    QCOMPARE(State().editor, (QStringList{"10 a", "20 b"}));
    QCOMPARE(form->focusWidget(), edit2());
  }

  void tabOrder() {
    // Presses Tab five times from the current focus and names each widget it lands on. Before a
    // file is open "convert" is disabled and skipped, and Edit1 is never reached by Tab.
    auto order = [this] {
      QStringList names;
      for (int i = 0; i < 5; ++i) {
        QTest::keyClick(form->focusWidget(), Qt::Key_Tab);
        names << form->focusWidget()->objectName();
      }
      return names;
    };
    button2()->setFocus();
    QCOMPARE(order(), (QStringList{"Memo1", "Edit2", "Button2", "Memo1", "Edit2"}));
    QVERIFY(Open(MakeFile("a.kvb", "10 a\n")));
    button2()->setFocus();
    QCOMPARE(order(), (QStringList{"Memo1", "Edit2", "Button1", "Button2", "Memo1"}));
    // The path field is reached by the mouse only; its text can be selected.
    QTest::mouseClick(edit1(), Qt::LeftButton);
    QCOMPARE(form->focusWidget(), edit1());
    edit1()->selectAll();
    QCOMPARE(edit1()->selectedText(), InDir("a.kvb"));
  }

  // ---- open ----

  void openLoadsFile_data() {
    // Each row gives a file and what the editor and output name become. CR, LF and CR LF are each
    // one break, while LF then CR is two, which leaves an empty line between. A NUL ends the text:
    // the 16-byte row shows only its first two lines. The output name replaces the part after the
    // file name's last dot; a dot in a folder name is ignored; a name without a dot gets ".s"
    // added.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("editor");
    QTest::addColumn<QString>("output");
    const QStringList two{"10 a", "20 b", ""};
    QTest::newRow("CR LF") << "p.kvb" << QByteArray("10 a\r\n20 b\r\n") << two << "p.s";
    QTest::newRow("LF") << "p.kvb" << QByteArray("10 a\n20 b\n") << two << "p.s";
    QTest::newRow("CR") << "p.kvb" << QByteArray("10 a\r20 b\r") << two << "p.s";
    QTest::newRow("no last break")
        << "p.kvb" << QByteArray("10 a\r\n20 b") << QStringList{"10 a", "20 b"} << "p.s";
    QTest::newRow("two last breaks")
        << "p.kvb" << QByteArray("10 a\n\n") << QStringList{"10 a", "", ""} << "p.s";
    QTest::newRow("LF CR is two breaks")
        << "p.kvb" << QByteArray("10 a\n\r20 b") << QStringList{"10 a", "", "20 b"} << "p.s";
    QTest::newRow("NUL ends the text")
        << "p.kvb" << QByteArray("10 a\n20 b\0 30 c\n", 16) << QStringList{"10 a", "20 b"} << "p.s";
    QTest::newRow("TAB and 0x1A stay")
        << "p.kvb" << QByteArray("10\ta\x1a\n") << QStringList{"10\ta\x1a", ""} << "p.s";
    QTest::newRow("empty file") << "p.kvb" << QByteArray() << QStringList{""} << "p.s";
    QTest::newRow("UTF-8") << "p.kvb" << QByteArray("20 print \"\xe3\x81\x93\xe3\x82\x93\"")
                           << QStringList{"20 print \"こん\""} << "p.s";
    QTest::newRow("Shift-JIS") << "p.kvb" << QByteArray("30 a$=\"\x95\x5c\x83\x5c\"")
                               << QStringList{"30 a$=\"表ソ\""} << "p.s";
    QTest::newRow("Shift-JIS controls as they are")
        << "p.kvb" << QByteArray("10 \x82\xa0\x1a\x1c\x7f") << QStringList{"10 あ\x1a\x1c\x7f"}
        << "p.s";
    QTest::newRow("Shift-JIS half-width kana")
        << "p.kvb" << QByteArray("40 \xc3\xb7\xbd\xc4") << QStringList{"40 ﾃｷｽﾄ"} << "p.s";
    // Bytes that fit neither UTF-8 nor Shift-JIS are shown as the Latin-1 characters with the same
    // values.
    QTest::newRow("invalid bytes as Latin-1") << "p.kvb" << QByteArray("50 \xff\xa0\x81")
                                              << QStringList{"50 \u00ff\u00a0\u0081"} << "p.s";
    QTest::newRow(".txt") << "p.txt" << QByteArray("10 a") << QStringList{"10 a"} << "p.s";
    QTest::newRow("two dots") << "a.b.txt" << QByteArray("10 a") << QStringList{"10 a"} << "a.b.s";
    QTest::newRow("no dot") << "prog" << QByteArray("10 a") << QStringList{"10 a"} << "prog.s";
    QTest::newRow("dot in directory")
        << "my.dir/prog" << QByteArray("10 a") << QStringList{"10 a"} << "my.dir/prog.s";
    QTest::newRow("Japanese name")
        << "プログラム.kvb" << QByteArray("10 a") << QStringList{"10 a"} << "プログラム.s";
  }

  // All files are shown, so names without .txt or .kvb can be picked too. Loading a file is not an
  // edit the user can undo.
  void openLoadsFile() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, editor);
    QFETCH(QString, output);
    const QString path = MakeFile(name, bytes);
    QVERIFY(Open(path, kAllFilesFilter));
    QCOMPARE(State(), OpenedState(editor, path, output));
    QVERIFY(memo()->document()->isUndoAvailable() == false);
  }

  // Cancelling the dialog changes nothing, both before any file and after one is open; the inner
  // block ends the first script before the second begins.
  void cancelKeepsState() {
    {
      ModalScript atStart;
      atStart.CancelFileDialog();
      QTest::mouseClick(button2(), Qt::LeftButton);
      QVERIFY2(atStart.done(), qPrintable(atStart.report()));
    }
    QCOMPARE(State(), StartState());

    QVERIFY(Open(MakeFile("a.kvb", "10 a\n")));
    const WindowState opened = State();
    ModalScript script;
    script.CancelFileDialog();
    QTest::mouseClick(button2(), Qt::LeftButton);
    QVERIFY2(script.done(), qPrintable(script.report()));
    QCOMPARE(State(), opened);
  }

  // Opening another file throws away typed changes with no question asked; any box would show up
  // in the script as unexpected.
  void reopenReplaces() {
    QVERIFY(Open(MakeFile("a.kvb", "10 a\n20 aa\n")));
    TypeInEditor(QStringLiteral("edited"));
    const QString b = MakeFile("sub/b.txt", "10 b");
    QVERIFY(Open(b));
    QCOMPARE(State(), OpenedState({"10 b"}, b, "sub/b.s"));
  }

  // Five files, of which the Kelvra filter shows three: the upper-case .TXT name counts as a text
  // file too. The listing fills in the background, hence the waits of up to ten seconds for the
  // expected counts.
  void dialogFiltersAndMemory() {
    for (const char* name : {"prog.txt", "prog.kvb", "prog.TXT", "prog", "notes.md"})
      MakeFile(name, "10 a");
    auto shown = [](QFileDialog* dialog) {
      auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
      QStringList names;
      if (!view) return names;
      for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
        names << view->model()->index(row, 0, view->rootIndex()).data().toString();
      }
      names.sort();
      return names;
    };

    // First time: the Kelvra filter, in the dialog's own folder.
    QStringList firstFilters;
    QStringList kelvraListing, allListing;
    {
      ModalScript first;
      first.Expect<QFileDialog>([&](QFileDialog* dialog) {
        dialog->setDirectory(dir->path());
        auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        for (int i = 0; combo && i < combo->count(); ++i) firstFilters << combo->itemText(i);
        // After the items, the selected caption is added, so the list ends with the filter chosen
        // on first use.
        firstFilters << combo->currentText();
        QTRY_COMPARE_WITH_TIMEOUT(shown(dialog).size(), 3, 10000);
        kelvraListing = shown(dialog);
        ModalScript::SelectFilter(dialog, kAllFilesFilter);
        QTRY_COMPARE_WITH_TIMEOUT(shown(dialog).size(), 5, 10000);
        allListing = shown(dialog);
        TypeFileName(dialog, InDir("prog"));
        PressOpen(dialog);
      });
      QTest::mouseClick(button2(), Qt::LeftButton);
      QVERIFY2(first.done(), qPrintable(first.report()));
    }
    QCOMPARE(firstFilters, (QStringList{kKelvraFilter, kAllFilesFilter, kKelvraFilter}));
    QCOMPARE(kelvraListing, (QStringList{"prog.TXT", "prog.kvb", "prog.txt"}));
    QCOMPARE(allListing, (QStringList{"notes.md", "prog", "prog.TXT", "prog.kvb", "prog.txt"}));
    QCOMPARE(edit1()->text(), InDir("prog"));

    // Next time: the last path and filter; a cancelled choice is forgotten.
    auto look = [&](QString& filter, QStringList& files, const QString& pick) {
      ModalScript again;
      again.Expect<QFileDialog>([&](QFileDialog* dialog) {
        filter = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))->currentText();
        files = dialog->selectedFiles();
        if (pick.isEmpty()) {
          ModalScript::SelectFilter(dialog, kKelvraFilter);
          dialog->reject();
        } else {
          TypeFileName(dialog, pick);
          PressOpen(dialog);
        }
      });
      QTest::mouseClick(button2(), Qt::LeftButton);
      QVERIFY2(again.done(), qPrintable(again.report()));
    };
    QString filter;
    QStringList files;
    // First look: the All filter and "prog" chosen last time come back, and the Kelvra choice made
    // before rejecting does not stick. Second look: still All and "prog", then prog.kvb is opened.
    // Third look: prog.kvb is offered.
    look(filter, files, {});
    QCOMPARE(filter, kAllFilesFilter);
    QCOMPARE(files, QStringList{InDir("prog")});
    look(filter, files, InDir("prog.kvb"));
    QCOMPARE(filter, kAllFilesFilter);
    QCOMPARE(files, QStringList{InDir("prog")});
    look(filter, files, {});
    QCOMPARE(files, QStringList{InDir("prog.kvb")});
  }

  // ---- convert ----

  void convertMatchesCli_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("status");
    for (const QString& example : QDir(kExamples).entryList({"*.kvb"}, QDir::Files, QDir::Name)) {
      QTest::newRow(qPrintable("example " + example))
          << ReadBytes(kExamples + "/" + example) << "$10000" << kDone;
    }
    QTest::newRow("five lines")
        << QByteArray(
               "10 print \"Hello, world\"\r\n20 goto 10 ' loop\r\n\r\nrem no number\r\n30\tA=1\r\n")
        << "$10000" << kDone;
    QTest::newRow("UTF-8") << QByteArray(
                                  "10 print \"\xe3\x81\x93\xe3\x82\x93\" ' \xe3\x81\x82\n20 end\n")
                           << "$10000" << kDone;
    QTest::newRow("UTF-8 with BOM") << QByteArray(
                                           "\xef\xbb\xbf"
                                           "10 a\n20 b\n")
                                    << "$10000" << kDone;
    QTest::newRow("UTF-8 line separator") << QByteArray(
                                                 "10 a\xe2\x80\xa8"
                                                 "20 b\n30 c\xe2\x80\xa9\n")
                                          << "$10000" << kDone;
    QTest::newRow("Shift-JIS")
        << QByteArray("10 a$=\"\x95\x5c\x83\x5c\x83\x68\" ' \x82\xa0\r\n20 print a$\r\n")
        << "$10000" << kDone;
    QTest::newRow("Shift-JIS controls") << QByteArray(
                                               "10 \x82\xa0\x1c\x7f\x01\x1b\n20 \x1c"
                                               "a\x7f\n")
                                        << "$10000" << kDone;
    QTest::newRow("invalid UTF-8")
        << QByteArray("10 print \"\xe3\x81\"\n20 \xc0\xaf\n") << "$10000" << kDone;
    QTest::newRow("invalid Shift-JIS")
        << QByteArray("10 \x82\xa0\x81\x20\x80\xfd\n") << "$10000" << kDone;
    QTest::newRow("Latin-1 no-break space") << QByteArray(
                                                   "10 a\xa0"
                                                   "b\xa0\n20 \xe9\xff\n")
                                            << "$10000" << kDone;
    QTest::newRow("CR breaks") << QByteArray("10 a\r20 b\r\r30 c") << "$10000" << kDone;
    QTest::newRow("NUL ends") << QByteArray(
                                     "10 a\n20 b\0"
                                     "30 c\n",
                                     15)
                              << "$10000" << kInvalid;
    QTest::newRow("line over 4096 bytes")
        << QByteArray("10 " + QByteArray(5000, 'x') + "\n20 " + QByteArray(3000, '\x82') + "\n")
        << "$10000" << kInvalid;
    QTest::newRow("multi-byte at 4096")
        << QByteArray("10 ' " + QByteArray(4090, 'a') + QByteArray("\xe3\x81\x82").repeated(20) +
                      "\n20 end\n")
        << "$10000" << kDone;
    QTest::newRow("line over 255 bytes")
        << QByteArray("10 print \"" + QByteArray(300, 'y') + "\"\n20 end\n") << "$10000"
        << kInvalid;
    QTest::newRow("end-of-text mark") << QByteArray(
                                             "10 A\n20 B\x1a"
                                             "C\n30 D\n")
                                      << "$10000" << kInvalid;
    QTest::newRow("no program lines") << QByteArray("rem\nhello\n") << "$10000" << kDone;
    QTest::newRow("decimal address") << QByteArray("10 a\n") << "10000" << kDone;
    QTest::newRow("negative address") << QByteArray("10 a\n") << "-1" << kDone;
    QTest::newRow("invalid address") << QByteArray("10 a\n") << "$10000 " << kDone;
    QTest::newRow("hex address") << QByteArray("10 a\n") << "  $fffffff0" << kDone;
  }

  // The expected output comes from the converter. Then the window converts the same bytes and is
  // checked: the output equals that result, the source is unchanged, only prog.s was added, and
  // the window has cleared its editor and path but kept the address.
  void convertMatchesCli() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, address);
    QFETCH(QString, status);
    // The window takes an address text that is not valid as the default; the
    // command line refuses it, so it is given the default itself.
    const bool valid = tamso::ParseDestinationAddress(address.toStdString()).has_value();
    const QByteArray expected = ConvertWithCli(bytes, {"-a", valid ? address : "$10000"});
    QVERIFY2(expected.startsWith("S3") || expected.startsWith("S7"),
             expected.left(200).constData());

    const QString source = MakeFile("prog.kvb", bytes);
    QVERIFY(Open(source));
    edit2()->setText(address);
    BoxSeen confirm;
    ModalScript script;
    script.Box(QMessageBox::Ok, &confirm);
    QTest::mouseClick(button1(), Qt::LeftButton);
    QVERIFY2(script.done(), qPrintable(script.report()));

    QCOMPARE(ReadBytes(InDir("prog.s")), expected);
    QCOMPARE(ReadBytes(source), bytes);
    QCOMPARE(Listing(dir->path()), (QStringList{"prog.kvb", "prog.s"}));
    // After a conversion the editor is empty, "convert" is disabled, there is no output name, and
    // Edit1 holds the status.
    QCOMPARE(State(), (WindowState{{QString()}, status, false, {}, address}));
    // The focus is on "open" once the window is active again.
    QCOMPARE(form->focusWidget(), button2());
    form->activateWindow();
    QTRY_COMPARE(QApplication::focusWidget(), button2());
    // The confirmation box has no icon, offers OK and Cancel with OK as default, and blocks the
    // whole application while it is owned by the form.
    QCOMPARE(confirm.title, kTitle);
    QCOMPARE(confirm.text, kConfirm);
    QCOMPARE(confirm.icon, QMessageBox::NoIcon);
    QCOMPARE(confirm.buttons, QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(confirm.defaultButton, QMessageBox::Ok);
    QCOMPARE(confirm.owner, form.get());
    QCOMPARE(confirm.modality, Qt::ApplicationModal);
  }

  // Space presses the focused "convert" button, and Return in the box takes its default button,
  // OK.
  void convertWithKeyboard() {
    QVERIFY(Open(MakeFile("prog.kvb", "10 a\n")));
    button1()->setFocus();
    ModalScript script;
    script.BoxKey(Qt::Key_Return);  // OK is the default
    QTest::keyClick(button1(), Qt::Key_Space);
    QVERIFY2(script.done(), qPrintable(script.report()));
    QCOMPARE(ReadBytes(InDir("prog.s")), ConvertWithCli("10 a\n"));
    // The focus is on "open" once the window is active again.
    QCOMPARE(form->focusWidget(), button2());
    form->activateWindow();
    QTRY_COMPARE(QApplication::focusWidget(), button2());
  }

  void editThenConvert() {
    QVERIFY(Open(MakeFile("prog.kvb", "10 print 1\r\n20 print 2\r\n")));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(memo(), Qt::Key_Down);
    QTest::keyClick(memo(), Qt::Key_End);
    QTest::keyClicks(memo(), QStringLiteral("0 ' twenty"));
    QTest::keyClick(memo(), Qt::Key_Down);
    QTest::keyClicks(memo(), QStringLiteral("30 print \"three\""));
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("prog.s")),
             ConvertWithCli("10 print 1\n20 print 20 ' twenty\n30 print \"three\""));
  }

  // The typed 表 and half-width ｱ must be written in the file's own Shift-JIS, as 0x955C and 0xB1.
  void editShiftJisThenConvert() {
    QVERIFY(Open(MakeFile("prog.kvb", "10 print \"\x82\xa0\"\r\n")));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    Type(QStringLiteral("20 print \"表ｱ\""));
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("prog.s")),
             ConvertWithCli("10 print \"\x82\xa0\"\r\n20 print \"\x95\x5c\xb1\""));
  }

  void lineBreakInsideLine() {
    // Shift+Enter shows as a line break, so it converts as one.
    QVERIFY(Open(MakeFile("prog.kvb", "10 a")));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    // Shift+Enter puts a line separator inside the block instead of starting a new block; the
    // expected source shows it converted as a plain LF.
    QTest::keyClick(memo(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(memo(), QStringLiteral("20 b"));
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("prog.s")), ConvertWithCli("10 a\n20 b"));
  }

  // NUL as the first byte leaves nothing to show, so the editor is as empty as after loading an
  // empty file; the row's length of 6 keeps the bytes after the NUL in the file.
  void emptyEditor_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("clearByHand");
    QTest::newRow("cleared by hand") << QByteArray("10 a\n20 b\n") << true;
    QTest::newRow("empty file") << QByteArray() << false;
    QTest::newRow("NUL first") << QByteArray(
                                      "\0"
                                      "10 a\n",
                                      6)
                               << false;
  }

  // With an empty editor, "convert" shows only a notice with an OK button, no confirmation: the
  // window stays as it was and nothing is written next to the source.
  void emptyEditor() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, clearByHand);
    QVERIFY(Open(MakeFile("prog.kvb", bytes)));
    if (clearByHand) {
      memo()->setFocus();
      // Ctrl+A and Delete empty the whole document through the keyboard.
      QTest::keyClick(memo(), Qt::Key_A, Qt::ControlModifier);
      QTest::keyClick(memo(), Qt::Key_Delete);
    }
    const WindowState before = State();
    QCOMPARE(before.editor, QStringList{QString()});
    BoxSeen notice;
    ModalScript script;
    script.Box(QMessageBox::Ok, &notice);
    QTest::mouseClick(button1(), Qt::LeftButton);
    QVERIFY2(script.done(), qPrintable(script.report()));
    QCOMPARE(notice.title, kTitle);
    QCOMPARE(notice.text, kEmptyText);
    QCOMPARE(notice.icon, QMessageBox::NoIcon);
    QCOMPARE(notice.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(notice.owner, form.get());
    QCOMPARE(State(), before);
    QCOMPARE(Listing(dir->path()), QStringList{"prog.kvb"});
  }

  // A lone line break gives two empty paragraphs, which is not empty text, so the conversion goes
  // ahead.
  void emptyLineIsNotEmptyText() {
    QVERIFY(Open(MakeFile("prog.kvb", "\n")));
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("prog.s")), ConvertWithCli("\n"));
  }

  void cancelConfirmation_data() {
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("Cancel button") << false;
    QTest::newRow("Escape key") << true;
  }

  // Cancelling the confirmation, by button or by Escape, leaves the window unchanged and writes
  // nothing.
  void cancelConfirmation() {
    QFETCH(bool, byEscape);
    QVERIFY(Open(MakeFile("prog.kvb", "10 a\n")));
    const WindowState before = State();
    ModalScript script;
    if (byEscape)
      script.BoxKey(Qt::Key_Escape);
    else
      script.Box(QMessageBox::Cancel);
    QTest::mouseClick(button1(), Qt::LeftButton);
    QVERIFY2(script.done(), qPrintable(script.report()));
    QCOMPARE(State(), before);
    QCOMPARE(Listing(dir->path()), QStringList{"prog.kvb"});
  }

  // After a conversion the same file can be opened again, and it loads as the first time. A file
  // of ASCII only is reported as Shift_JIS in Edit1's tooltip.
  void convertThenReopen() {
    const QString source = MakeFile("prog.kvb", "10 a\n");
    QVERIFY(Open(source));
    QVERIFY(ConvertConfirmed());
    QCOMPARE(State().edit1, kDone);
    QVERIFY(Open(source));
    QCOMPARE(State(), OpenedState({"10 a", ""}, source, "prog.s"));
    QCOMPARE(edit1()->toolTip(), QStringLiteral("Encoding: Shift_JIS"));
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("prog.s")), ConvertWithCli("10 a\n"));
  }

  // tipLines counts the lines of Edit1's tooltip. Thirty lines without numbers give 21 lines: 20
  // warnings plus "(10 more)", since 30 - 20 = 10; with 200000 lines it is "(199980 more)". Those
  // rows still end in kDone.
  void warningsInToolTip_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("tipLines");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("none") << QByteArray("10 a\n20 b\n") << kDone << 0 << QString();
    QTest::newRow("mark") << QByteArray(
                                 "10 A\n20 B\x1a"
                                 "C\n30 D\n")
                          << kInvalid << 1 << "line 2:";
    QTest::newRow("long line") << QByteArray("10 a\n20 " + QByteArray(300, 'y') + "\n") << kInvalid
                               << 1 << "line 2:";
    QTest::newRow("many") << QByteArray("x\n").repeated(30) << kDone << 21 << "(10 more)";
    QTest::newRow("very many") << QByteArray("x\n").repeated(200000) << kDone << 21
                               << "(199980 more)";
  }

  void warningsInToolTip() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, status);
    QFETCH(int, tipLines);
    QFETCH(QString, mentions);
    QVERIFY(Open(MakeFile("prog.kvb", bytes)));
    QVERIFY(ConvertConfirmed());
    QCOMPARE(edit1()->text(), status);
    const QString tip = edit1()->toolTip();
    // An empty tooltip counts as zero lines; otherwise one more than its line breaks.
    QCOMPARE(tip.isEmpty() ? 0 : tip.count(QLatin1Char('\n')) + 1, tipLines);
    QVERIFY2(tip.contains(mentions), qPrintable(tip));
  }

  // ---- failures: an error box, and the window as it was ----

  void checkErrorBox(const BoxSeen& box, const QString& text) {
    QCOMPARE(box.text, text);
    QCOMPARE(box.title, kTitle);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.modality, Qt::ApplicationModal);
    QCOMPARE(box.owner, form.get());
  }

  // The dialog accepts a typed name that does not exist; the load then fails with an error box and
  // the window keeps the file it had.
  void missingFile() {
    QVERIFY(Open(MakeFile("a.kvb", "10 a\n")));
    const WindowState before = State();
    const QString missing = InDir("missing.kvb");
    BoxSeen box;
    QVERIFY(Open(missing, {}, [&](ModalScript& s) { s.Box(QMessageBox::Ok, &box); }));
    checkErrorBox(box, QStringLiteral("ﾌｧｲﾙ %1 は開けません.").arg(missing));
    QCOMPARE(State(), before);
    // The next dialog offers the name that was typed.
    QStringList files;
    ModalScript look;
    look.Expect<QFileDialog>([&](QFileDialog* dialog) {
      files = dialog->selectedFiles();
      dialog->reject();
    });
    QTest::mouseClick(button2(), Qt::LeftButton);
    QVERIFY2(look.done(), qPrintable(look.report()));
    QCOMPARE(files, QStringList{missing});
  }

  // Pressing Open on a folder's name moves the dialog into that folder, and the dialog stays up;
  // the test then rejects it, so the window never loads anything.
  void folderIsOpenedInTheDialog() {
    // "Open" on a folder goes into it; a folder never reaches the load.
    QDir().mkpath(InDir("folder.kvb"));
    bool stillShown = false;
    QString shownFolder;
    ModalScript script;
    script.Expect<QFileDialog>([&](QFileDialog* dialog) {
      TypeFileName(dialog, InDir("folder.kvb"));
      PressOpen(dialog);
      stillShown = dialog->isVisible();
      shownFolder = dialog->directory().absolutePath();
      dialog->reject();
    });
    QTest::mouseClick(button2(), Qt::LeftButton);
    QVERIFY2(script.done(), qPrintable(script.report()));
    QVERIFY(stillShown);
    QCOMPARE(shownFolder, InDir("folder.kvb"));
    QCOMPARE(State(), StartState());
  }

  // The source is placed in a separate temporary folder, so removing its "work" subfolder leaves
  // the test's own folder untouched. The failed conversion leaves the editor and typed text as
  // they were, so a retry after recreating the folder converts the same text.
  void outputDirectoryGone() {
    QTemporaryDir other;
    const QString sub = other.filePath(QStringLiteral("work"));
    QDir().mkpath(sub);
    WriteBytes(sub + "/prog.kvb", "10 a\n");
    QVERIFY(Open(sub + "/prog.kvb"));
    TypeInEditor(QStringLiteral("20 b"));
    const WindowState before = State();
    QVERIFY(QDir(sub).removeRecursively());
    BoxSeen box;
    QVERIFY(ConvertConfirmed([&](ModalScript& s) { s.Box(QMessageBox::Ok, &box); }));
    checkErrorBox(box, QStringLiteral("ﾌｧｲﾙ %1/prog.s を作成できません.").arg(sub));
    QCOMPARE(State(), before);
    // The user can put the folder back and try again.
    QDir().mkpath(sub);
    QVERIFY(ConvertConfirmed());
    // Joining the paragraphs with LF rebuilds the text the editor held; it is all ASCII, so UTF-8
    // gives the same bytes as the file's encoding.
    QCOMPARE(ReadBytes(sub + "/prog.s"), ConvertWithCli(before.editor.join('\n').toUtf8()));
  }

  // A source called prog.s would be its own output, so it is refused. A folder named prog.s next
  // to prog.kvb makes the output file impossible to create.
  void outputRefused_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::newRow("source named .s") << "prog.s"
                                     << "ﾌｧｲﾙ %1 は変換元のファイルなので上書きできません.";
    QTest::newRow("output is a folder") << "prog.kvb"
                                        << "ﾌｧｲﾙ %1 を作成できません.";
  }

  void outputRefused() {
    QFETCH(QString, name);
    QFETCH(QString, message);
    const QByteArray bytes = "10 print 1\r\n";
    const QString source = MakeFile(name, bytes);
    // The folder is made only for the second row; in the first, prog.s is the source itself.
    if (!name.endsWith(".s")) QDir().mkpath(InDir("prog.s"));
    QVERIFY(Open(source, kAllFilesFilter));
    const WindowState before = State();
    const QStringList files = Listing(dir->path());
    BoxSeen box;
    // The refusal of a source named .s comes before the confirmation, so the error box is the only
    // one. The folder case fails only after OK is pressed.
    if (name.endsWith(".s")) {
      // Refused before the confirmation: the error box is the only one.
      ModalScript script;
      script.Box(QMessageBox::Ok, &box);
      QTest::mouseClick(button1(), Qt::LeftButton);
      QVERIFY2(script.done(), qPrintable(script.report()));
    } else {
      QVERIFY(ConvertConfirmed([&](ModalScript& s) { s.Box(QMessageBox::Ok, &box); }));
    }
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.text, message.arg(InDir("prog.s")));
    QCOMPARE(State(), before);
    QCOMPARE(Listing(dir->path()), files);
    QCOMPARE(ReadBytes(source), bytes);
  }

  // The limit is in bytes of the file, up to the first NUL. A NUL at byte 100 makes a file 1000
  // bytes over the limit load, because only the part before the NUL is shown; a NUL one byte past
  // the limit does not help.
  void textTooLarge_data() {
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qsizetype>("nulAt");  // -1: none
    QTest::addColumn<bool>("loads");
    const auto limit = static_cast<qsizetype>(TForm1::kMemoCapacity);
    QTest::newRow("at the limit") << limit << qsizetype(-1) << true;
    QTest::newRow("one byte over") << limit + 1 << qsizetype(-1) << false;
    QTest::newRow("over, but a NUL before the limit") << limit + 1000 << qsizetype(100) << true;
    QTest::newRow("NUL just after the limit") << limit + 1000 << limit + 1 << false;
  }

  void textTooLarge() {
    QFETCH(qsizetype, size);
    QFETCH(qsizetype, nulAt);
    QFETCH(bool, loads);
    // 16u << 20 is 16 MiB, so the test files are at least that large.
    QVERIFY(TForm1::kMemoCapacity >= 16u << 20);
    QVERIFY(Open(MakeFile("small.kvb", "10 a\n")));
    const WindowState before = State();

    const QByteArray line = "10 print \"\x82\xa0\" ' a line of some length\r\n";
    // Enough whole lines to reach `size`, then cut to exactly `size` bytes; the last line may end
    // mid-character.
    QByteArray bytes = line.repeated(size / line.size() + 1).left(size);
    if (nulAt >= 0) bytes[nulAt] = '\0';
    const QString big = MakeFile("big.kvb", bytes);
    BoxSeen box;
    QVERIFY(Open(big, {}, [&](ModalScript& s) {
      if (!loads) s.Box(QMessageBox::Ok, &box);
    }));
    if (loads) {
      const qsizetype shown = nulAt >= 0 ? nulAt : size;
      QCOMPARE(State().edit1, big);
      // Each CR LF in the shown part is one break and the text ends right after it, so the block
      // count is the number of CRs plus one.
      QCOMPARE(memo()->document()->blockCount(), bytes.left(shown).count('\r') + 1);
      return;
    }
    checkErrorBox(box, kTooLarge);
    QCOMPARE(State(), before);
  }

  // The message names the line and the character's code point. A file whose only high byte is 0xFF
  // is read as Latin-1, which cannot hold あ.
  void characterOutsideEncoding_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::newRow("euro in Shift-JIS")
        << QByteArray("10 \x82\xa0\n") << "20 print \"€\""
        << "2 行目の文字「€」(U+20ac) は Shift_JIS のファイルに書けません.";
    QTest::newRow("kana in Latin-1")
        << QByteArray("10 \xff\n") << "20 あ"
        << "2 行目の文字「あ」(U+3042) は ISO-8859-1 のファイルに書けません.";
    QTest::newRow("e acute in Shift-JIS")
        << QByteArray("10 \x82\xa0\n") << "20 é"
        << "2 行目の文字「é」(U+00e9) は Shift_JIS のファイルに書けません.";
  }

  void characterOutsideEncoding() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, typed);
    QFETCH(QString, message);
    QVERIFY(Open(MakeFile("prog.kvb", bytes)));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    Type(typed);
    const WindowState before = State();
    // Typed on the empty last line left by the file's final break, so it is the editor's last
    // paragraph.
    QCOMPARE(before.editor.last(), typed);
    BoxSeen box;
    ModalScript script;
    script.Box(QMessageBox::Ok, &box);
    QTest::mouseClick(button1(), Qt::LeftButton);
    QVERIFY2(script.done(), qPrintable(script.report()));
    checkErrorBox(box, message);
    QCOMPARE(State(), before);
    QCOMPARE(Listing(dir->path()), QStringList{"prog.kvb"});
  }

  // A UTF-8 file takes characters that Shift-JIS or Latin-1 would refuse, and writes them as
  // UTF-8.
  void utf8HoldsAnyTypedCharacter() {
    QVERIFY(Open(MakeFile("prog.kvb", "10 \xe3\x81\x82\n")));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    Type(QStringLiteral("20 €é表"));
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("prog.s")),
             ConvertWithCli("10 \xe3\x81\x82\n20 \xe2\x82\xac\xc3\xa9\xe8\xa1\xa8"));
  }

  // ---- Shift-JIS: the codes a file uses for characters with two codes ----

  void shiftJisDuplicateCodes_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");      // the editor's first line
    QTest::addColumn<QString>("typed");      // at the end of the first line
    QTest::addColumn<QByteArray>("edited");  // the file as it would be with that typed
    // ≒ has 0x8790 (NEC row 13) beside 0x81E0, ① only 0x8740; ∵ has three
    // codes, the standard one 0x81E6.
    QTest::newRow("NEC row 13")
        << QByteArray("10 PRINT \"\x87\x90\x87\x40\"\r\n20 A=1\r\n") << "10 PRINT \"≒①\""
        << "+\"≒∵\"" << QByteArray("10 PRINT \"\x87\x90\x87\x40\"+\"\x87\x90\x81\xe6\"\r\n20 A=1\r\n");
    // 髙 0xEEE0 and 﨑 0xED95 beside 0xFBFC and 0xFAB1; ⅰ is typed, not
    // in the file: its standard code 0xFA40, not 0xEEEF.
    QTest::newRow("NEC-selected IBM extensions")
        << QByteArray("10 A$=\"\xee\xe0\xed\x95\"\n") << "10 A$=\"髙﨑\""
        << "+\"髙﨑ⅰ\"" << QByteArray("10 A$=\"\xee\xe0\xed\x95\"+\"\xee\xe0\xed\x95\xfa\x40\"\n");
    // ㈱ 0xFA58 and № 0xFA59 beside 0x878A and 0x8782; Ⅰ typed: 0x8754.
    QTest::newRow("IBM extensions")
        << QByteArray("10 A$=\"\xfa\x58\xfa\x59\"\n20 B$=\"\xfa\x4a\"") << "10 A$=\"㈱№\""
        << "+\"㈱№Ⅰ\""
        << QByteArray("10 A$=\"\xfa\x58\xfa\x59\"+\"\xfa\x58\xfa\x59\xfa\x4a\"\n20 B$=\"\xfa\x4a\"");
    QTest::newRow("standard codes stay standard")
        << QByteArray("10 A$=\"\x81\xe0\xfb\xfc\"\n") << "10 A$=\"≒髙\"" << "+\"≒髙\""
        << QByteArray("10 A$=\"\x81\xe0\xfb\xfc\"+\"\x81\xe0\xfb\xfc\"\n");
    // Both codes of ≒ in one file: an unedited line keeps its own; typed,
    // ≒ takes the code the file used first.
    QTest::newRow("both codes in one file")
        << QByteArray("10 A$=\"\x87\x90\"\r\n20 B$=\"\x81\xe0\x87\x90\"\r\n30 B$=\"\x81\xe0\x87\x90\"\r\n")
        << "10 A$=\"≒\"" << "+\"≒\""
        << QByteArray("10 A$=\"\x87\x90\"+\"\x87\x90\"\r\n20 B$=\"\x81\xe0\x87\x90\"\r\n"
                      "30 B$=\"\x81\xe0\x87\x90\"\r\n");
  }

  // First pass: the file unedited must be shown as `shown` and converted as the CLI converts it.
  // Second pass: reopened from disk, with `typed` added at the end of line one; the output must
  // match the CLI on `edited`, where the typed characters take the codes the file uses.
  void shiftJisDuplicateCodes() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QFETCH(QString, typed);
    QFETCH(QByteArray, edited);
    // Unedited: shown as Japanese, converted as tamso-convert converts it.
    QVERIFY(Open(MakeFile("prog.kvb", bytes)));
    QCOMPARE(State().editor.constFirst(), shown);
    QVERIFY(ConvertConfirmed());
    QCOMPARE(edit1()->text(), kDone);
    QCOMPARE(ReadBytes(InDir("prog.s")), ConvertWithCli(bytes));

    // Typed into the first line, as the keyboard gives it.
    QVERIFY(Open(InDir("prog.kvb")));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(memo(), Qt::Key_End);
    KeyClicks(memo(), typed);
    QCOMPARE(State().editor.constFirst(), shown + typed);
    QVERIFY(ConvertConfirmed());
    QCOMPARE(edit1()->text(), kDone);
    QCOMPARE(ReadBytes(InDir("prog.s")), ConvertWithCli(edited));
  }

  void typedJapaneseByFileKind_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("edited");  // the file with "20 PRINT "あ"" added
    // A file of only ASCII is treated as code page 932, so あ is written as 0x82A0 rather than in
    // UTF-8.
    QTest::newRow("ASCII only: code page 932")
        << QByteArray("10 A=1\n") << QByteArray("10 A=1\n20 PRINT \"\x82\xa0\"");
    QTest::newRow("Shift-JIS") << QByteArray("10 A$=\"\x95\x5c\"\n")
                               << QByteArray("10 A$=\"\x95\x5c\"\n20 PRINT \"\x82\xa0\"");
    QTest::newRow("UTF-8") << QByteArray("10 A$=\"\xe8\xa1\xa8\"\n")
                           << QByteArray("10 A$=\"\xe8\xa1\xa8\"\n20 PRINT \"\xe3\x81\x82\"");
    // ﾃｷｽﾄ in UTF-8 is also valid Shift-JIS, but it is UTF-8.
    QTest::newRow("UTF-8 half-width kana")
        << QByteArray("10 A$=\"\xef\xbe\x83\xef\xbd\xb7\xef\xbd\xbd\xef\xbe\x84\"\n")
        << QByteArray("10 A$=\"\xef\xbe\x83\xef\xbd\xb7\xef\xbd\xbd\xef\xbe\x84\"\n"
                      "20 PRINT \"\xe3\x81\x82\"");
  }

  // The typed line goes after the final break, on the empty last line, so the expected text has no
  // break after it.
  void typedJapaneseByFileKind() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, edited);
    QVERIFY(Open(MakeFile("prog.kvb", bytes)));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    KeyClicks(memo(), QStringLiteral("20 PRINT \"あ\""));
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("prog.s")), ConvertWithCli(edited));
  }

  // Random files through a real editor document: the bytes "convert" takes
  // split into the same lines as the file's own bytes.
  void encodingRoundTripThroughDocument() {
    // Pieces a file is made of, by kind; both codes of ≒, 髙, ∵, Ⅰ.
    const QList<QByteArray> shiftJis{"10 ", "A$=\"", "\"", "'", "\r\n", "\n", "\r", "\t",
                                     "\x82\xa0", "\x95\x5c", "\xb1", "\xdf", "\x87\x90",
                                     "\x81\xe0", "\xee\xe0", "\xfb\xfc", "\x87\x9a", "\xfa\x5b",
                                     "\x81\xe6", "\x87\x54", "\xfa\x4a", "\xf0\x40", "\x1a"};
    const QList<QByteArray> utf8{"10 ", "\"", "\r\n", "\n", "\xe3\x81\x82", "\xc3\xa9",
                                 "\xf0\x9f\x98\x80", "\xc2\xa0", "\xef\xbd\xb1"};
    const QList<QByteArray> latin1{"10 ", "\"", "\r\n", "\n", "\xff", "\xa0", "\x80", "\x82"};
    // A fixed seed makes every run build the same 600 files, so a failure can be repeated; on
    // failure the file's bytes are printed in hex.
    QRandomGenerator random(20261216);
    QPlainTextEdit editor;
    // Rounds per decoded encoding, indexed by the enum's value; the final loop needs each of the
    // three slots hit at least once.
    int seen[3] = {};
    for (int round = 0; round < 600; ++round) {
      // The round number picks the set of pieces, but the encoding comes from DecodeSourceText,
      // which may read a file differently from the set it was built from.
      const QList<QByteArray>& pieces = round % 3 == 0 ? shiftJis : round % 3 == 1 ? utf8 : latin1;
      QByteArray bytes;
      // From 1 to 39 pieces, each picked at random from the round's set.
      for (int n = random.bounded(1, 40); n > 0; --n)
        bytes += pieces[random.bounded(static_cast<int>(pieces.size()))];
      const std::string source = bytes.toStdString();
      const tamso::DecodedText decoded = tamso::DecodeSourceText(source);
      ++seen[static_cast<int>(decoded.encoding)];
      editor.setPlainText(decoded.text);
      std::string converted;
      // Encodes the editor's lines back into the file's encoding, using the forms kept at decode
      // time for characters with more than one code; every round must return -1.
      QCOMPARE(tamso::EncodeText(EditorLines(*editor.document()), decoded.encoding, converted,
                                 decoded.forms.get()),
               qsizetype(-1));
      // Compared by lines as SplitSourceText splits them, not byte for byte.
      QVERIFY2(tamso::SplitSourceText(converted) == tamso::SplitSourceText(source),
               bytes.toHex().constData());
    }
    // Every encoding was met.
    for (const int count : seen) QVERIFY(count > 0);
  }

  // ---- drag and drop: the same as "open" with the dropped path ----

  void dropOpensFile_data() {
    // Dropping on any control opens a file as "open" does. Of several paths, the first local file
    // is taken; a web address before it is skipped.
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("dropped");  // names in the temp dir, or URLs
    QTest::addColumn<QString>("opened");
    QTest::newRow("onto the window") << "Form1" << QStringList{"b.kvb"} << "b.kvb";
    QTest::newRow("onto the editor") << "Memo1" << QStringList{"b.kvb"} << "b.kvb";
    QTest::newRow("onto the address field") << "Edit2" << QStringList{"b.kvb"} << "b.kvb";
    QTest::newRow("onto the open button") << "Button2" << QStringList{"b.kvb"} << "b.kvb";
    QTest::newRow("several files: the first")
        << "Form1" << QStringList{"b.kvb", "c.txt"} << "b.kvb";
    QTest::newRow("several files onto the editor")
        << "Memo1" << QStringList{"c.txt", "b.kvb"} << "c.txt";
    QTest::newRow("a web address first")
        << "Form1" << QStringList{"http://example.org/x.kvb", "c.txt"} << "c.txt";
  }

  // a.kvb is opened and edited first, so the test can see that the drop replaces both the file and
  // the typed text.
  void dropOpensFile() {
    QFETCH(QString, target);
    QFETCH(QStringList, dropped);
    QFETCH(QString, opened);
    const QMap<QString, QByteArray> files{{"b.kvb", "10 print \"\x82\xa0\"\r\n20 end"},
                                          {"c.txt", "10 c\n"}};
    const QMap<QString, QStringList> shown{{"b.kvb", {"10 print \"あ\"", "20 end"}},
                                           {"c.txt", {"10 c", ""}}};
    for (auto f = files.begin(); f != files.end(); ++f) MakeFile(f.key(), f.value());
    QVERIFY(Open(MakeFile("a.kvb", "10 a\n")));
    TypeInEditor(QStringLiteral("typed"));

    QStringList paths;
    for (const QString& name : dropped) paths << (name.contains("://") ? name : InDir(name));
    QWidget* widget = target == "Form1" ? form.get() : form->findChild<QWidget*>(target);
    // A plain text editor takes drag events on its viewport, so the drop goes there.
    if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) widget = memo->viewport();
    QVERIFY(widget);
    {
      // A script with no steps: any box or dialog during the drop is recorded as unexpected. The
      // open may happen after the drop returns, hence the QTRY wait for the path.
      ModalScript noDialog;  // records any dialog or box that comes up
      QVERIFY(DragAndDrop(widget, *FileDrag(paths)));
      QTRY_COMPARE(State().edit1, InDir(opened));
      QVERIFY2(noDialog.done(), qPrintable(noDialog.report()));
    }
    // The output name is the base name up to the last dot plus ".s"; the load, as after "open",
    // leaves nothing to undo.
    QCOMPARE(State(), OpenedState(shown[opened], InDir(opened),
                                  QFileInfo(opened).completeBaseName() + ".s"));
    QVERIFY(!memo()->document()->isUndoAvailable());
    // The next "open" offers the dropped file, as after choosing it there.
    QStringList offered;
    ModalScript look;
    look.Expect<QFileDialog>([&](QFileDialog* dialog) {
      offered = dialog->selectedFiles();
      dialog->reject();
    });
    QTest::mouseClick(button2(), Qt::LeftButton);
    QVERIFY2(look.done(), qPrintable(look.report()));
    QCOMPARE(offered, QStringList{InDir(opened)});
  }

  void dropFailsAsOpenFails_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folder");
    QTest::newRow("missing file") << "missing.kvb" << false;
    QTest::newRow("a folder") << "folder.kvb" << true;
  }

  // A drop of a missing file or a folder fails with the same message as the dialog. The box can
  // come after the drop returns, hence QTRY_VERIFY2.
  void dropFailsAsOpenFails() {
    QFETCH(QString, name);
    QFETCH(bool, folder);
    if (folder) QDir().mkpath(InDir(name));
    QVERIFY(Open(MakeFile("a.kvb", "10 a\n")));
    TypeInEditor(QStringLiteral("typed"));
    const WindowState before = State();
    BoxSeen box;
    ModalScript script;
    script.Box(QMessageBox::Ok, &box);
    QVERIFY(DragAndDrop(memo()->viewport(), *FileDrag({InDir(name)})));
    QTRY_VERIFY2(script.done(), qPrintable(script.report()));
    checkErrorBox(box, QStringLiteral("ﾌｧｲﾙ %1 は開けません.").arg(InDir(name)));
    QCOMPARE(State(), before);
  }

  void openRefusesWhatIsNotAFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("dropped");  // else chosen in the dialog
    for (const bool dropped : {false, true}) {
      const char* how = dropped ? "dropped" : "in the dialog";
      // Opening a FIFO waits for a writer; the window must not.
      QTest::addRow("a FIFO, %s", how) << "fifo" << dropped;
      // A device reads without end.
      QTest::addRow("a device, %s", how) << "device" << dropped;
    }
  }

  // /dev/zero stands for a device. The FIFO is made in the test folder and has no writer, so
  // opening it for reading would wait; both must end in the usual error box with the window
  // unchanged.
  void openRefusesWhatIsNotAFile() {
    QFETCH(QString, kind);
    QFETCH(bool, dropped);
    QString path = QStringLiteral("/dev/zero");
    if (kind == "fifo") {
      path = InDir("pipe.kvb");
      QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    QVERIFY(Open(MakeFile("a.kvb", "10 a\n")));
    TypeInEditor(QStringLiteral("typed"));
    const WindowState before = State();
    BoxSeen box;
    if (dropped) {
      ModalScript script;
      script.Box(QMessageBox::Ok, &box);
      QVERIFY(DragAndDrop(memo()->viewport(), *FileDrag({path})));
      QTRY_VERIFY2(script.done(), qPrintable(script.report()));
    } else {
      QVERIFY(Open(path, kAllFilesFilter, [&](ModalScript& s) { s.Box(QMessageBox::Ok, &box); }));
    }
    checkErrorBox(box, QStringLiteral("ﾌｧｲﾙ %1 は開けません.").arg(path));
    QCOMPARE(State(), before);
  }

  // A load that fails while the editor takes the new text (memory running
  // out part-way): the window keeps the old file, or, when even the old
  // text cannot be put back, goes back to the start; never the new text
  // with the old file's path and output.
  void failedLoadLeavesNoMix_data() {
    QTest::addColumn<int>("failures");  // how many fills fail
    QTest::newRow("the new text fails: the old one is back") << 1;
    QTest::newRow("the old text fails too: the start state") << 2;
  }

  // The form from init() is replaced by the failing one, which destroys the old one. a.kvb holds ≒
  // as 0x8790 and a ≒ is typed after it, so a restored editor must also keep that code for the
  // conversion.
  void failedLoadLeavesNoMix() {
    QFETCH(int, failures);
    form = std::make_unique<FailingFillForm>();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    auto* failing = static_cast<FailingFillForm*>(form.get());

    const QString a = MakeFile("a.kvb", "10 print \"\x87\x90\"\n20 b\n");
    QVERIFY(Open(a));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    KeyClicks(memo(), QStringLiteral("30 print \"≒\""));
    const WindowState before = State();
    QByteArray large;
    // 5000 lines "1 print "あ"" up to "5000 print "あ"", so a later good load gives 5001 blocks with
    // the empty last one.
    for (int n = 1; n <= 5000; ++n) large += QByteArray::number(n) + " print \"\x82\xa0\"\n";
    const QString b = MakeFile("b.kvb", large);

    failing->failures = failures;
    BoxSeen box;
    QVERIFY(Open(b, {}, [&](ModalScript& s) { s.Box(QMessageBox::Ok, &box); }));
    QCOMPARE(failing->failures, 0);
    checkErrorBox(box, QStringLiteral("メモリが足りません."));
    // One failure: the old file comes back, typed line included. Two failures: the old text also
    // fails to go back, and the window returns to its start state.
    if (failures == 1) {
      QCOMPARE(State(), before);
      // "convert" writes the old text to the old output, the typed ≒ in
      // the file's code.
      QVERIFY(ConvertConfirmed());
      QCOMPARE(ReadBytes(InDir("a.s")),
               ConvertWithCli("10 print \"\x87\x90\"\n20 b\n30 print \"\x87\x90\""));
    } else {
      QCOMPARE(State(), StartState());
    }
    // No failed load leaves an output name that writes b.s.
    QVERIFY(!QFile::exists(InDir("b.s")));
    // The next "open" works as ever.
    QVERIFY(Open(b));
    QCOMPARE(State().edit1, b);
    QCOMPARE(memo()->document()->blockCount(), 5001);
  }

  // A move-only drag is refused on the form and on the editor, and so is a drag whose URLs hold no
  // local file. The short waits give queued handling time to show itself, so the test can see that
  // nothing changed.
  void dropsThatAreNotFiles() {
    QVERIFY(Open(MakeFile("a.kvb", "10 a\n")));
    const QString b = MakeFile("b.kvb", "10 b\n");
    const WindowState before = State();
    // A move is never taken: the file manager would delete the file.
    QVERIFY(!DragAndDrop(form.get(), *FileDrag({b}), Qt::MoveAction));
    QVERIFY(!DragAndDrop(memo()->viewport(), *FileDrag({b}), Qt::MoveAction));
    // No local file among the URLs: the window takes nothing.
    QVERIFY(!DragAndDrop(form.get(), *FileDrag({"http://example.org/b.kvb"})));
    QTest::qWait(50);
    QCOMPARE(State(), before);
    QCOMPARE(ReadBytes(b), QByteArray("10 b\n"));
    // Text dragged onto the editor is still text for the editor.
    QMimeData text;
    text.setText(QStringLiteral("20 dropped"));
    QVERIFY(DragAndDrop(memo()->viewport(), text));
    QTest::qWait(50);
    QVERIFY2(memo()->toPlainText().contains("20 dropped"), qPrintable(memo()->toPlainText()));
    QCOMPARE(State().edit1, before.edit1);
  }

  // ---- the editor's marks: what the conversion will do with each line ----

  void highlighting_data() {
    // One letter per character, as MarksOf writes it. In "40 ? "'" ' x" the quote inside the
    // string is not a comment. "50" alone and lines with no number are skipped, and an unclosed
    // string runs to the line's end.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("marks");  // one string per editor line
    QTest::newRow("ASCII kinds of line")
        << QByteArray(
               "10 print \"hi\" ' c\n"
               "  20 goto 10 ' loop\n"
               "rem no number\n"
               "' only a comment\n"
               "50\n"
               "\n"
               "40 ? \"'\" ' x\n"
               "30 a$=\"open")
        << QStringList{"NN.......LLLL.CCC",
                       "..NN.........CCCCCC",
                       Repeat('S', 13),
                       Repeat('C', 16),
                       "SS",
                       "",
                       "NN...LLL.CCC",
                       "NN....LLLLL"};
    // "60 " plus 300 x keeps 3 + 252 = 255 bytes and marks 48 as cut. The line with two leading
    // spaces has the same 48 cut, so the spaces move the cut with them. A rem line is skipped
    // whole, and a comment is never cut.
    QTest::newRow("ASCII over-long lines")
        << QByteArray("60 " + QByteArray(300, 'x') + "\n  70 " + QByteArray(300, 'x') +
                      "\nrem " + QByteArray(300, 'x') + "\n80 x ' " + QByteArray(300, 'c'))
        << QStringList{"NN." + Repeat('.', 252) + Repeat('X', 48),
                       "..NN." + Repeat('.', 252) + Repeat('X', 48), Repeat('S', 304),
                       "NN..." + Repeat('C', 302)};
    // Multi-byte characters before the marks: byte offsets are not
    // character positions.
    QTest::newRow("Shift-JIS")
        << QByteArray(
               "10 a$=\"\x95\x5c\x83\x5c\" ' \x82\xa0\r\n"
               "\x82\xa0 no number\r\n"
               "30 \"\xb1\xb2\" '\xb3\r\n"
               "20 " +
               QByteArray("\x82\xa0").repeated(200) + "\r\n20 a" +
               QByteArray("\x82\xa0").repeated(200))
        << QStringList{"NN....LLLL.CCC", Repeat('S', 11), "NN.LLLL.CC",
                       "NN." + Repeat('.', 126) + Repeat('X', 74),
                       // cut inside a character: from that character on
                       "NN.." + Repeat('.', 125) + Repeat('X', 75)};
    // "20 " plus 84 three-byte characters is 3 + 252 = 255 bytes, so 16 of the 100 are cut.
    QTest::newRow("UTF-8")
        << QByteArray("10 a$=\"\xe8\xa1\xa8\xe3\x82\xbd\" ' \xe3\x81\x82\n"
                      "30 \"\xf0\x9f\x98\x80\" ' x\n"
                      "20 " +
                      QByteArray("\xe3\x81\x82").repeated(100) + "\n")
        << QStringList{"NN....LLLL.CCC", "NN.LLLL.CCC", "NN." + Repeat('.', 84) + Repeat('X', 16),
                       ""};
    // The byte order mark is shown as the first character of line one and marked as nothing.
    QTest::newRow("UTF-8 byte order mark: no part of line 1")
        << QByteArray("\xef\xbb\xbf" "10 a\n20 \"\xc3\xa9\"") << QStringList{".NN..", "NN.LLL"};
    QTest::newRow("Latin-1") << QByteArray("10 \"\xe9\" ' \xff\n\xe9t\xe9")
                             << QStringList{"NN.LLL.CCC", "SSS"};
  }

  // The marks must change only how the text is drawn. The document is still unmodified with
  // nothing to undo, and each block has the first block's character format, with no colour set.
  void highlighting() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, marks);
    QVERIFY(Open(MakeFile("prog.kvb", bytes)));
    QCOMPARE(MarksOf(memo()->document()), marks);
    // The marks are formats of the display only: the text, its own format
    // and the undo history are as "open" left them.
    QCOMPARE(memo()->document()->isModified(), false);
    QCOMPARE(memo()->document()->isUndoAvailable(), false);
    for (QTextBlock b = memo()->document()->begin(); b.isValid(); b = b.next()) {
      QCOMPARE(b.charFormat(), memo()->document()->begin().charFormat());
      QVERIFY(!b.charFormat().hasProperty(QTextFormat::ForegroundBrush));
    }
    // Converted as shown: the cut and skipped lines are what it warns of.
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("prog.s")), ConvertWithCli(bytes));
  }

  // € cannot be written in Shift-JIS, so it shows as '?' inside its string. The text after a
  // Shift+Enter line separator stays in the same block and is marked as skipped: "40 a", the
  // separator and "b" give "NN...S".
  void marksFollowEdits() {
    QVERIFY(Open(MakeFile("prog.kvb", "10 \x82\xa0\n")));
    QCOMPARE(MarksOf(memo()->document()), (QStringList{"NN..", ""}));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    Type(QStringLiteral("20 print \"表\" ' x"));
    QTest::keyClick(memo(), Qt::Key_Return);
    Type(QStringLiteral("30 print \"€\""));  // Shift-JIS cannot hold it: marked
    QTest::keyClick(memo(), Qt::Key_Return);
    QTest::keyClicks(memo(), QStringLiteral("40 a"));
    QTest::keyClick(memo(), Qt::Key_Return, Qt::ShiftModifier);  // a line break in the line
    QTest::keyClicks(memo(), QStringLiteral("b"));
    const QStringList typed{"NN..", "NN.......LLL.CCC", "NN.......L?L", "NN...S"};
    QCOMPARE(MarksOf(memo()->document()), typed);

    // Undo and redo work as without marks, and the marks follow the text.
    const QString text = memo()->toPlainText();
    // Ctrl+Z, then Ctrl+Shift+Z, undo back to the loaded text and redo to the typed text; the
    // marks must match the text at both ends.
    QTest::keyClick(memo(), Qt::Key_Z, Qt::ControlModifier);
    QVERIFY(memo()->toPlainText() != text);
    while (memo()->document()->isUndoAvailable())
      QTest::keyClick(memo(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(memo()->toPlainText(), QStringLiteral("10 あ\n"));
    QCOMPARE(MarksOf(memo()->document()), (QStringList{"NN..", ""}));
    while (memo()->document()->isRedoAvailable())
      QTest::keyClick(memo(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(memo()->toPlainText(), text);
    QCOMPARE(MarksOf(memo()->document()), typed);
  }

  // 60000 lines of 21 characters plus a break make 1320000 characters. The view is scrolled to the
  // top, the middle and the end, and repainted so the visible lines are laid out; each visible
  // line must carry its marks, and the empty last line none.
  void largeTextIsMarkedWhereShown() {
    // Over 1 Mi characters: the lines are marked as they come into view.
    QByteArray bytes;
    for (int n = 10000; n < 70000; ++n) bytes += QByteArray::number(n) + " print \"abc\" ' c\n";
    QVERIFY(Open(MakeFile("large.kvb", bytes)));
    const QString lineMarks = QStringLiteral("NNNNN.......LLLLL.CCC");
    for (const int position : {0, memo()->verticalScrollBar()->maximum() / 2,
                               memo()->verticalScrollBar()->maximum()}) {
      memo()->verticalScrollBar()->setValue(position);
      memo()->viewport()->repaint();
      const QTextBlock first = memo()->cursorForPosition(QPoint(0, 0)).block();
      const QTextBlock last =
          memo()->cursorForPosition(QPoint(0, memo()->viewport()->height() - 1)).block();
      QVERIFY(first.blockNumber() < last.blockNumber());
      for (QTextBlock b = first; b.isValid() && b.blockNumber() <= last.blockNumber(); b = b.next()) {
        QCOMPARE(MarksOf(b), b.text().isEmpty() ? QString() : lineMarks);
      }
    }
    QCOMPARE(memo()->document()->isModified(), false);
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("large.s")), ConvertWithCli(bytes));
  }

  // "1 " plus 130 あ plus "x". In Shift-JIS, 2 + 126 × 2 = 254 bytes are kept, cutting four あ and
  // the x. In UTF-8, 2 + 84 × 3 = 254, cutting 46 あ and the x. Changing the encoding marks again
  // without adding an undo step.
  void newEncodingMarksAgainAndKeepsUndo() {
    // The same line in another encoding: a 2-byte and a 3-byte character
    // move the cut; the undo history stays.
    QPlainTextEdit editor;
    // The highlighter is created with the document as its owner, so it goes when the local editor
    // does.
    auto* highlighter = new ProgramHighlighter(editor.document(), tamso::TextEncoding::ShiftJis);
    editor.setPlainText(QStringLiteral("1 ") + QString(130, QChar(0x3042)));
    editor.moveCursor(QTextCursor::End);
    editor.insertPlainText(QStringLiteral("x"));
    QCOMPARE(editor.document()->availableUndoSteps(), 1);
    QCOMPARE(MarksOf(editor.document()->begin()), "N." + Repeat('.', 126) + Repeat('X', 5));
    highlighter->setEncoding(tamso::TextEncoding::Utf8);
    QCOMPARE(MarksOf(editor.document()->begin()), "N." + Repeat('.', 84) + Repeat('X', 47));
    QCOMPARE(editor.document()->availableUndoSteps(), 1);
    QCOMPARE(editor.document()->availableRedoSteps(), 0);
    editor.undo();
    QCOMPARE(editor.toPlainText(), QStringLiteral("1 ") + QString(130, QChar(0x3042)));
    // Latin-1 cannot hold the characters: they are marked, the rest of the
    // line keeps its marks.
    highlighter->setEncoding(tamso::TextEncoding::Latin1);
    QCOMPARE(MarksOf(editor.document()->begin()), "N." + Repeat('?', 130));
  }

  // ---- a full disk during "convert" ----

  void diskFullOnConvert() {
    QByteArray bytes;
    for (int i = 1; i <= 200; ++i) bytes += QByteArray::number(i * 10) + " print \"line\"\r\n";
    const QString source = MakeFile("prog.kvb", bytes);
    const QByteArray older = ConvertWithCli("10 older\n");
    WriteBytes(InDir("prog.s"), older);
    QVERIFY(Open(source));
    TypeInEditor(QStringLiteral("typed"));
    const WindowState before = State();
    BoxSeen box;
    bool converted = false;
    {
      FileSizeLimit limit(4096);  // the new output is about 10 KB
      QVERIFY(limit.ok());
      // True means the confirmation and then the error box came as scripted, with nothing else.
      converted = ConvertConfirmed([&](ModalScript& s) { s.Box(QMessageBox::Ok, &box); });
    }
    QVERIFY(converted);
    checkErrorBox(box, QStringLiteral("ﾌｧｲﾙ %1 に書き込めません.").arg(InDir("prog.s")));
    QCOMPARE(State(), before);
    QCOMPARE(ReadBytes(InDir("prog.s")), older);
    // Only the source and the older output are there: nothing half-written is left under another
    // name.
    QCOMPARE(Listing(dir->path()), (QStringList{"prog.kvb", "prog.s"}));
    // With room again, the same window converts.
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("prog.s")), ConvertWithCli(before.editor.join('\n').toUtf8()));
  }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
