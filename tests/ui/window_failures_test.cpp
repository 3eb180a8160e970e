// What goes wrong: an error box, and the window as it was.
#include <QTest>

#include <new>

#include "window_fixture.h"

namespace window_testing {

// The window with a fault injected where the editor takes a text: the next
// `failures` fills put half the text in and then run out of memory.
class FailingFillForm : public TForm1 {
 public:
  // Counts the fills still to fail: each FillEditor call made while it is above zero uses one up,
  // so 1 fails only the new text and 2 also fails the window's attempt to put the old text back,
  // as failedLoadLeavesNoMix checks.
  int failures = 0;

 protected:
  // Puts in text.size() / 2 characters before throwing (5 of an 11-character text), so the editor
  // holds part of the new text when the exception reaches the window's load; at zero the base fill
  // runs unchanged.
  void FillEditor(const QString& text) override {
    if (failures == 0) return TForm1::FillEditor(text);
    --failures;
    TForm1::FillEditor(text.left(text.size() / 2));
    throw std::bad_alloc();
  }
};

// The slots drive the real window into a fault (missing file, folder, vanished output folder,
// refused output, oversized or unencodable text, memory running out during a fill), then check the
// error box where one appears and the window's state afterwards.
class WindowFailuresTest : public WindowFixture {
  Q_OBJECT

 private slots:
  // Opening a.kvb first gives a loaded state to compare against; the failed open must leave that
  // state untouched.
  void missingFile() {
    QVERIFY(Open(MakeFile("a.kvb", "10 a\n")));
    const WindowState before = State();
    const QString missing = InDir("missing.kvb");
    BoxSeen box;
    // The dialog accepts a name that does not exist, so the failure is reported by the window's
    // own load, in a box answered with OK.
    QVERIFY(Open(missing, {}, [&](ModalScript& s) { s.Box(QMessageBox::Ok, &box); }));
    checkErrorBox(box, QStringLiteral("ﾌｧｲﾙ %1 は開けません.").arg(missing));
    QCOMPARE(State(), before);
    // The next dialog offers the name that was typed.
    QStringList files;
    // A second script catches the next dialog, reads its selection and rejects it, so nothing is
    // loaded.
    ModalScript look;
    look.Expect<QFileDialog>([&](QFileDialog* dialog) {
      files = dialog->selectedFiles();
      dialog->reject();
    });
    QTest::mouseClick(button2(), Qt::LeftButton);
    QVERIFY2(look.done(), qPrintable(look.report()));
    QCOMPARE(files, QStringList{missing});
  }

  void folderIsOpenedInTheDialog() {
    // "Open" on a folder goes into it; a folder never reaches the load.
    QDir().mkpath(InDir("folder.kvb"));
    // Read inside the step while the dialog is up: after Open on a folder it must still be visible
    // and must have moved into that folder.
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

  void outputDirectoryGone() {
    QTemporaryDir other;
    // The source lives in a subfolder of a separate temporary directory, so the whole folder
    // holding the output can be deleted while the window still points into it.
    const QString sub = other.filePath(QStringLiteral("work"));
    QDir().mkpath(sub);
    WriteBytes(sub + "/prog.kvb", "10 a\n");
    QVERIFY(Open(sub + "/prog.kvb"));
    // The typed line makes the editor differ from the file on disk, so the retry at the end must
    // write the edited text, not the file's.
    TypeInEditor(QStringLiteral("20 b"));
    const WindowState before = State();
    // Writing prog.s now fails after the confirmation, because its folder no longer exists.
    QVERIFY(QDir(sub).removeRecursively());
    BoxSeen box;
    QVERIFY(ConvertConfirmed([&](ModalScript& s) { s.Box(QMessageBox::Ok, &box); }));
    checkErrorBox(box, QStringLiteral("ﾌｧｲﾙ %1/prog.s を作成できません.").arg(sub));
    QCOMPARE(State(), before);
    // The user can put the folder back and try again.
    QDir().mkpath(sub);
    QVERIFY(ConvertConfirmed());
    // before.editor joined with '\n' is the text as shown, so the retried output must equal what
    // tamso-convert writes for that text.
    QCOMPARE(ReadBytes(sub + "/prog.s"), ConvertWithCli(before.editor.join('\n').toUtf8()));
  }

  // Two ways prog.s cannot be written: the source is itself prog.s, or a folder named prog.s sits
  // where the file would go; %1 in message becomes the output path.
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
    // For the .kvb row the folder takes the output's name, so the failure comes only at write
    // time, after the confirmation.
    if (!name.endsWith(".s")) QDir().mkpath(InDir("prog.s"));
    // kAllFilesFilter lets the dialog show and pick a name ending in .s, which the Kelvra filter
    // would hide.
    QVERIFY(Open(source, kAllFilesFilter));
    const WindowState before = State();
    // The directory listing and the source bytes are compared at the end, to prove nothing was
    // created, removed or overwritten.
    const QStringList files = Listing(dir->path());
    BoxSeen box;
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

  // Rows probe kMemoCapacity from both sides; a NUL ends the text, so only the bytes before it
  // count: a NUL at 100 lets an over-limit file load, while a NUL at limit + 1 leaves limit + 1
  // bytes before it and fails.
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
    // Asserts the capacity is at least 16 MiB (16u << 20 = 16,777,216 bytes).
    QVERIFY(TForm1::kMemoCapacity >= 16u << 20);
    QVERIFY(Open(MakeFile("small.kvb", "10 a\n")));
    const WindowState before = State();

    const QByteArray line = "10 print \"\x82\xa0\" ' a line of some length\r\n";
    // Repeats line enough times to cover size, then cuts to exactly size bytes: with a 40-byte
    // line and size 100, 100 / 40 + 1 = 3 copies give 120 bytes, trimmed to 100.
    QByteArray bytes = line.repeated(size / line.size() + 1).left(size);
    if (nulAt >= 0) bytes[nulAt] = '\0';
    const QString big = MakeFile("big.kvb", bytes);
    BoxSeen box;
    QVERIFY(Open(big, {}, [&](ModalScript& s) {
      if (!loads) s.Box(QMessageBox::Ok, &box);
    }));
    if (loads) {
      // The editor shows text only up to the NUL, so its blocks are the carriage returns before
      // that point plus one: two '\r' give three blocks, the last holding what follows the final
      // line end.
      const qsizetype shown = nulAt >= 0 ? nulAt : size;
      QCOMPARE(State().edit1, big);
      QCOMPARE(memo()->document()->blockCount(), bytes.left(shown).count('\r') + 1);
      return;
    }
    // On failure small.kvb, loaded before, must still be shown.
    checkErrorBox(box, kTooLarge);
    QCOMPARE(State(), before);
  }

  void characterOutsideEncoding_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::newRow("euro in Shift-JIS")
        << QByteArray("10 \x82\xa0\n") << "20 print \"€\""
        << "2 行目の文字「€」(U+20AC) は Shift_JIS のファイルに書けません.";
    QTest::newRow("kana in Latin-1")
        << QByteArray("10 \xff\n") << "20 あ"
        << "2 行目の文字「あ」(U+3042) は ISO-8859-1 のファイルに書けません.";
    QTest::newRow("e acute in Shift-JIS")
        << QByteArray("10 \x82\xa0\n") << "20 é"
        << "2 行目の文字「é」(U+00E9) は Shift_JIS のファイルに書けません.";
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
    QCOMPARE(before.editor.last(), typed);
    BoxSeen box;
    ModalScript script;
    script.Box(QMessageBox::Ok, &box);
    // Convert refuses before the confirmation, so the error box is the only one scripted; the
    // listing shows that no prog.s was written.
    QTest::mouseClick(button1(), Qt::LeftButton);
    QVERIFY2(script.done(), qPrintable(script.report()));
    checkErrorBox(box, message);
    QCOMPARE(State(), before);
    QCOMPARE(Listing(dir->path()), QStringList{"prog.kvb"});
  }

  // A UTF-8 file can store any typed character, so convert goes through and its output matches the
  // command line run on the UTF-8 bytes of the whole text.
  void utf8HoldsAnyTypedCharacter() {
    QVERIFY(Open(MakeFile("prog.kvb", "10 \xe3\x81\x82\n")));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    Type(QStringLiteral("20 €é表"));
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("prog.s")),
             ConvertWithCli("10 \xe3\x81\x82\n20 \xe2\x82\xac\xc3\xa9\xe8\xa1\xa8"));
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

  void failedLoadLeavesNoMix() {
    QFETCH(int, failures);
    // Replaces the fixture's window with the failing one, so the test waits again for it to be
    // exposed before driving it.
    form = std::make_unique<FailingFillForm>();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get(), kLoadedMachineMs));
    // The cast holds because form was created as a FailingFillForm just above.
    auto* failing = static_cast<FailingFillForm*>(form.get());

    const QString a = MakeFile("a.kvb", "10 print \"\x87\x90\"\n20 b\n");
    QVERIFY(Open(a));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    // The typed line exists only in the editor; the convert after the failed load proves the
    // restored text still holds it.
    KeyClicks(memo(), QStringLiteral("30 print \"≒\""));
    const WindowState before = State();
    QByteArray large;
    // Each of the 5000 lines ends in '\n', so a full load shows 5001 blocks, as checked at the
    // end.
    for (int n = 1; n <= 5000; ++n) large += QByteArray::number(n) + " print \"\x82\xa0\"\n";
    const QString b = MakeFile("b.kvb", large);

    failing->failures = failures;
    BoxSeen box;
    QVERIFY(Open(b, {}, [&](ModalScript& s) { s.Box(QMessageBox::Ok, &box); }));
    // Zero shows the window made as many fills as were set to fail, so with 2 it did try to put
    // the old text back.
    QCOMPARE(failing->failures, 0);
    checkErrorBox(box, QStringLiteral("メモリが足りません."));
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
    // In neither case may b's output have been written.
    QVERIFY(!QFile::exists(InDir("b.s")));
    // The next "open" works as ever.
    QVERIFY(Open(b));
    QCOMPARE(State().edit1, b);
    QCOMPARE(memo()->document()->blockCount(), 5001);
  }
};

}  // namespace window_testing

QTEST_MAIN(window_testing::WindowFailuresTest)
#include "window_failures_test.moc"
