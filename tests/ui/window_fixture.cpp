/*
 * Helpers for the window tests: file reads and writes, tamso-convert run as a process to give the
 * expected output, and QFileDialog driven through its child widgets. ModalScript's timer polls for
 * the active modal widget and answers it with the next queued step; because a modal box or dialog
 * blocks inside the mouse click that raised it, the timer answers from within that nested event
 * loop. WindowFixture builds a new TForm1 and temporary directory before each test, reads the
 * visible state into a WindowState, and wraps the open and convert buttons with scripts that must
 * end with no steps left and nothing unexpected.
 */
#include "window_fixture.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QInputMethodEvent>
#include <QProcess>

namespace window_testing {

QByteArray ReadBytes(const QString& path) {
  QFile file(path);
  // Returns a marker text instead of failing, so a failed comparison prints the path that could
  // not be read.
  if (!file.open(QIODevice::ReadOnly)) return "<cannot read " + path.toUtf8() + ">";
  return file.readAll();
}

void WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  // QVERIFY and QCOMPARE in a void helper return from this function only; the calling test goes on
  // but is marked failed.
  QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
  QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray ConvertWithCli(const QByteArray& source, const QStringList& arguments) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("prog.kvb"));
  QFile file(path);
  // Writing prog.kvb into a fresh directory puts the tool's prog.s beside it, and it is read back
  // before the directory deletes itself.
  if (!file.open(QIODevice::WriteOnly) || file.write(source) != source.size()) return "<no source>";
  file.close();
  QProcess process;
  // -q follows the caller's arguments, and the path comes last.
  process.start(kConvert, QStringList(arguments) << QStringLiteral("-q") << path);
  // waitForFinished(-1) waits without limit; a failed start, crash or nonzero exit gives a marker
  // holding stderr, which cannot match real output.
  if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    return "<tamso-convert failed: " + process.readAllStandardError() + ">";
  }
  return ReadBytes(dir.filePath(QStringLiteral("prog.s")));
}

QStringList Listing(const QString& dir) {
  // Hidden entries count and the sort is by name, so two listings compare equal only when the same
  // names are present.
  return QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                             QDir::Name);
}

void PressOpen(QFileDialog* dialog) {
  auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
  // When the button box or its Open button is missing, nothing is clicked and the step still
  // counts as answered.
  QAbstractButton* open = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
  if (open) QTest::mouseClick(open, Qt::LeftButton);
}

void TypeFileName(QFileDialog* dialog, const QString& path) {
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  if (!name) return;
  // The dialog reads its folder on a thread of its own and, once it has,
  // selects the file it was given to offer, which puts that name back in
  // the box: a user types once the file is listed, and so does this.
  const QFileInfo file(path);
  auto* model = dialog->findChild<QFileSystemModel*>();
  // A missing name is typed at once, since the model never lists it; processEvents lets the
  // dialog's own selection land before setText overwrites the box.
  if (model && file.exists()) {
    QTest::qWaitFor([&] { return model->index(file.absoluteFilePath()).isValid(); }, kLoadedMachineMs);
    QCoreApplication::processEvents();
  }
  name->setFocus();
  name->setText(path);
}

// ---- ModalScript ----

ModalScript& ModalScript::Box(QMessageBox::StandardButton button, BoxSeen* seen) {
  return Expect<QMessageBox>([button, seen](QMessageBox* box) {
    // seen is filled before the click, while the box is still up; when the box lacks button
    // nothing is clicked, and a later poll handles the still-open box like any other modal window.
    if (seen) *seen = See(box);
    if (QAbstractButton* b = box->button(button)) QTest::mouseClick(b, Qt::LeftButton);
  });
}

ModalScript& ModalScript::BoxKey(Qt::Key key, BoxSeen* seen) {
  return Expect<QMessageBox>([key, seen](QMessageBox* box) {
    if (seen) *seen = See(box);
    QTest::keyClick(box, key);
  });
}

// Used in failure messages: the pending step count and the unexpected windows joined with "; ".
QString ModalScript::report() const {
  return QStringLiteral("%1 step(s) left; unexpected: %2")
      .arg(steps_.size())
      .arg(unexpected_.isEmpty() ? QStringLiteral("none") : unexpected_.join(QStringLiteral("; ")));
}

// owner is the box's parent widget, which checkErrorBox compares with the form.
BoxSeen ModalScript::See(QMessageBox* box) {
  return {box->windowTitle(),
          box->text(),
          box->icon(),
          box->standardButtons(),
          box->standardButton(box->defaultButton()),
          box->windowModality(),
          box->parentWidget()};
}

void ModalScript::SelectFilter(QFileDialog* dialog, const QString& shown) {
  auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
  if (!combo) return;
  // Arrow keys on the list, as a user picks without opening it.
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Home);
  // Bounded by count(), so a text no entry shows ends the loop after one pass from Home, on the
  // last entry.
  for (int i = 0; i < combo->count() && combo->currentText() != shown; ++i) {
    QTest::keyClick(combo, Qt::Key_Down);
  }
}

void ModalScript::Poll() {
  QWidget* modal = QApplication::activeModalWidget();
  // Runs every 5 ms; busy_ stops reentry, since a step's clicks can spin a nested event loop in
  // which the timer fires again.
  if (!modal || !modal->isVisible() || busy_) return;
  busy_ = true;
  // The user answers a window that has the keyboard focus.
  modal->activateWindow();
  // A window that never becomes active is recorded, and its step still runs.
  if (!QTest::qWaitForWindowActive(modal, kLoadedMachineMs)) unexpected_ << QStringLiteral("modal window never active");
  // A step returns false when the widget is not its dialog type; that window is recorded by class
  // and text and closed, and the step stays queued for a later window.
  if (steps_.empty() || !steps_.front()(modal)) {
    const auto* box = qobject_cast<QMessageBox*>(modal);
    unexpected_ << QStringLiteral("%1 \"%2\"")
                       .arg(modal->metaObject()->className(),
                            box ? box->text() : modal->windowTitle());
    if (auto* dialog = qobject_cast<QDialog*>(modal))
      dialog->reject();
    else
      modal->close();
  } else {
    steps_.pop_front();
  }
  busy_ = false;
}

// QTest prints this on a failed QCOMPARE of two WindowStates and frees the string that qstrdup
// allocates; the editor lines are joined with '|' and cut to 200 characters.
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

// ---- WindowFixture ----

QString WindowFixture::MakeFile(const QString& name, const QByteArray& bytes) {
  const QString path = InDir(name);
  // mkpath lets name hold subfolders.
  QDir().mkpath(QFileInfo(path).absolutePath());
  WriteBytes(path, bytes);
  return path;
}

WindowState WindowFixture::State() {
  WindowState s;
  // An empty document still has one empty block, so it reads as one empty line, which StartState's
  // {QString()} expects.
  for (QTextBlock b = memo()->document()->begin(); b.isValid(); b = b.next()) s.editor << b.text();
  s.edit1 = edit1()->text();
  s.button1Enabled = button1()->isEnabled();
  s.outputFileName = form->outputFileName();
  s.edit2 = edit2()->text();
  return s;
}

bool WindowFixture::Open(const QString& path, const QString& filter,
                         const std::function<void(ModalScript&)>& more) {
  // The script is filled before the click because the dialog's exec blocks inside mouseClick; when
  // the click returns, done() tells whether every step ran.
  ModalScript script;
  script.OpenFile(path, filter);
  if (more) more(script);
  QTest::mouseClick(button2(), Qt::LeftButton);
  if (!script.done()) qWarning("open %s: %s", qPrintable(path), qPrintable(script.report()));
  return script.done();
}

bool WindowFixture::ConvertConfirmed(const std::function<void(ModalScript&)>& more) {
  ModalScript script;
  // The confirmation is the first box; more queues whatever follows it.
  script.Box(QMessageBox::Ok);
  if (more) more(script);
  QTest::mouseClick(button1(), Qt::LeftButton);
  if (!script.done()) qWarning("convert: %s", qPrintable(script.report()));
  return script.done();
}

void WindowFixture::Type(const QString& text) {
  for (qsizetype i = 0; i < text.size();) {
    // Characters below 0x80 go as key clicks; others are committed through a QInputMethodEvent, a
    // high surrogate together with its pair, so U+1F600 goes in one commit of two UTF-16 units.
    if (text[i].unicode() < 0x80) {
      QTest::keyClick(memo(), text[i].toLatin1());
      ++i;
      continue;
    }
    const qsizetype length = text[i].isHighSurrogate() ? 2 : 1;
    QInputMethodEvent commit;
    commit.setCommitString(text.mid(i, length));
    QApplication::sendEvent(memo(), &commit);
    i += length;
  }
}

void WindowFixture::KeyClicks(QWidget* widget, const QString& text) {
  for (qsizetype i = 0; i < text.size();) {
    // length is 2 for a surrogate pair, so both units travel in one key event's text.
    const qsizetype length = text[i].isHighSurrogate() ? 2 : 1;
    if (text[i].unicode() < 0x80)
      QTest::keyClick(widget, text[i].toLatin1());
    else
      QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, text.mid(i, length),
                          Qt::NoModifier);
    i += length;
  }
}

void WindowFixture::checkErrorBox(const BoxSeen& box, const QString& text) {
  // The first mismatch returns from this helper only and marks the test failed.
  QCOMPARE(box.text, text);
  QCOMPARE(box.title, kTitle);
  QCOMPARE(box.icon, QMessageBox::Critical);
  QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  QCOMPARE(box.modality, Qt::ApplicationModal);
  QCOMPARE(box.owner, form.get());
}

void WindowFixture::init() {
  // Runs before each test slot: a new directory and window, then waits for exposure and activation
  // so key events reach the window; the last check needs all five named controls to exist.
  dir = std::make_unique<QTemporaryDir>();
  QVERIFY(dir->isValid());
  form = std::make_unique<TForm1>();
  form->show();
  QVERIFY(QTest::qWaitForWindowExposed(form.get(), kLoadedMachineMs));
  form->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(form.get(), kLoadedMachineMs));
  QVERIFY(memo() && edit1() && edit2() && button1() && button2());
}

}  // namespace window_testing
