// "convert": the confirmation, the output it writes (the same as
// tamso-convert's), the address, and a disk that fills up.
#include <QTest>
#include <sys/resource.h>

#include <csignal>

#include "convert/conversion.h"
#include "window_fixture.h"

namespace window_testing {
namespace {

// Limits the size of any file this process writes, as a full disk does;
// writes past it fail instead of raising SIGXFSZ. Undone when destroyed.
class FileSizeLimit {
 public:
  // Reads the current limit before changing anything, so that only the soft limit is lowered and
  // the destructor can put the saved value back. SIGXFSZ is ignored before the limit drops, so a
  // write past it returns an error to the writer instead of ending the test process. ok_ turns
  // false if either the read or the write of the limit fails.
  explicit FileSizeLimit(rlim_t bytes) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // The hard limit stays as saved_ holds it; a soft limit above the hard one makes setrlimit
    // fail, and ok() then reports false.
    limit.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  // Zero-initialised, so the destructor has a defined value to restore.
  rlimit saved_{};
  void (*oldHandler_)(int) = SIG_DFL;
  bool ok_ = false;
};

}  // namespace

// Each test opens a file in the window, presses "convert" (button1) and compares the window's
// output file, status field (edit1), tool tip and dialogs with what the fixture expects.
class WindowConvertTest : public WindowFixture {
  Q_OBJECT

 private slots:
  // Each row gives the source bytes, the text put in the address field (edit2) and the status text
  // expected after converting. Every example file gets a row, sorted by name, before the hand-made
  // cases.
  void convertMatchesCli_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("status");
    for (const QString& example : QDir(kExamples).entryList({"*.kvb"}, QDir::Files, QDir::Name)) {
      QTest::newRow(qPrintable("example " + example))
          << ReadBytes(kExamples + "/" + example) << "$10000" << kDone;
    }
    // CRLF breaks, an empty line, a line with no number and a tab after the number, all in one
    // source.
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
    // The explicit length, 15, keeps the embedded NUL and the "30 c\n" after it in the array: "10
    // a\n" is 5 bytes, "20 b" 4, the NUL 1 and "30 c\n" 5. Without it, the char-pointer
    // constructor would stop at the NUL.
    QTest::newRow("NUL ends") << QByteArray(
                                     "10 a\n20 b\0"
                                     "30 c\n",
                                     15)
                              << "$10000" << kInvalid;
    QTest::newRow("line over 4096 bytes")
        << QByteArray("10 " + QByteArray(5000, 'x') + "\n20 " + QByteArray(3000, '\x82') + "\n")
        << "$10000" << kInvalid;
    // "10 ' " is 5 bytes and the run of 'a' is 4090, so the first three-byte character starts at
    // byte 4095 and straddles byte 4096.
    QTest::newRow("multi-byte at 4096")
        << QByteArray("10 ' " + QByteArray(4090, 'a') + QByteArray("\xe3\x81\x82").repeated(20) +
                      "\n20 end\n")
        << "$10000" << kDone;
    // 300 bytes of text on one line is past the 255 the row name gives.
    QTest::newRow("line over 255 bytes")
        << QByteArray("10 print \"" + QByteArray(300, 'y') + "\"\n20 end\n") << "$10000"
        << kInvalid;
    QTest::newRow("end-of-text mark") << QByteArray(
                                             "10 A\n20 B\x1a"
                                             "C\n30 D\n")
                                      << "$10000" << kInvalid;
    QTest::newRow("no program lines") << QByteArray("rem\nhello\n") << "$10000" << kInvalid;
    QTest::newRow("decimal address") << QByteArray("10 a\n") << "10000" << kDone;
    QTest::newRow("negative address") << QByteArray("10 a\n") << "-1" << kDone;
    QTest::newRow("invalid address") << QByteArray("10 a\n") << "$10000 " << kInvalid;
    // Blanks before the address are accepted, while a blank after it (the "invalid address" row)
    // is not.
    QTest::newRow("hex address") << QByteArray("10 a\n") << "  $fffffff0" << kDone;
    // The command line's 0x form is no address in the field: warned of.
    QTest::newRow("0x address") << QByteArray("10 a\n20 b\n") << "0x8000" << kInvalid;
    QTest::newRow("0X address") << QByteArray("10 a\n") << "0XFFFF0000" << kInvalid;
    QTest::newRow("blank after the address") << QByteArray("10 a\n") << "$8000 " << kInvalid;
    QTest::newRow("no address") << QByteArray("10 a\n") << "nonsense" << kInvalid;
    // $100000000 is 2^32, one past the largest 32-bit address.
    QTest::newRow("address past 32 bits") << QByteArray("10 a\n") << "$100000000" << kInvalid;
    QTest::newRow("0x address past 32 bits") << QByteArray("10 a\n") << "0x100000000" << kInvalid;
  }

  // The command-line converter gives the expected output; the window must write the same bytes,
  // leave the source untouched, add only prog.s and keep the address as typed.
  void convertMatchesCli() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, address);
    QFETCH(QString, status);
    // The window takes an address text that is not valid as the default; the
    // command line refuses it, so it is given the default itself.
    const bool valid = tamso::ReadDestinationAddress(address.toStdString()).value.has_value();
    // For an address the window does not accept, the command line is given $10000 itself, since it
    // would refuse the text rather than fall back.
    const QByteArray expected = ConvertWithCli(bytes, {"-a", valid ? address : "$10000"});
    // Checks the command line produced S-records at all, so a failed run is caught here and not
    // compared as if it were output.
    QVERIFY2(expected.startsWith("S3") || expected.startsWith("S7"),
             expected.left(200).constData());

    const QString source = MakeFile("prog.kvb", bytes);
    QVERIFY(Open(source));
    edit2()->setText(address);
    // The script is set up before the click because the confirmation box runs its own event loop
    // inside the click; the script answers Ok and records what the box showed.
    BoxSeen confirm;
    ModalScript script;
    script.Box(QMessageBox::Ok, &confirm);
    QTest::mouseClick(button1(), Qt::LeftButton);
    QVERIFY2(script.done(), qPrintable(script.report()));

    QCOMPARE(ReadBytes(InDir("prog.s")), expected);
    QCOMPARE(ReadBytes(source), bytes);
    // Only the source and the output are in the directory: nothing else is left beside them.
    QCOMPARE(Listing(dir->path()), (QStringList{"prog.kvb", "prog.s"}));
    QCOMPARE(State(), (WindowState{{QString()}, status, false, {}, address}));
    // The focus is on "open" once the window is active again.
    QCOMPARE(form->focusWidget(), button2());
    // Activation goes through the window system, so the focus is polled up to kLoadedMachineMs
    // instead of checked once.
    form->activateWindow();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), button2(), kLoadedMachineMs);
    QCOMPARE(confirm.title, kTitle);
    QCOMPARE(confirm.text, kConfirm);
    QCOMPARE(confirm.icon, QMessageBox::NoIcon);
    QCOMPARE(confirm.buttons, QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(confirm.defaultButton, QMessageBox::Ok);
    QCOMPARE(confirm.owner, form.get());
    QCOMPARE(confirm.modality, Qt::ApplicationModal);
  }

  // Space on the focused button presses it, and Return in the box takes its default button, so the
  // whole conversion runs without the mouse.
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
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), button2(), kLoadedMachineMs);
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
    // The expected source uses LF breaks while the file had CRLF, so the comparison holds only if
    // the window's output does not depend on the file's original breaks.
    QCOMPARE(ReadBytes(InDir("prog.s")),
             ConvertWithCli("10 print 1\n20 print 20 ' twenty\n30 print \"three\""));
  }

  // The file holds Shift_JIS bytes, so the typed characters must come out in Shift_JIS too; the
  // expected bytes are written out here.
  void editShiftJisThenConvert() {
    QVERIFY(Open(MakeFile("prog.kvb", "10 print \"\x82\xa0\"\r\n")));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    Type(QStringLiteral("20 print \"表ｱ\""));
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("prog.s")),
             ConvertWithCli("10 print \"\x82\xa0\"\r\n20 print \"\x95\x5c\xb1\""));
  }

  // QPlainTextEdit inserts a line separator, not a new block, for Shift+Return.
  void lineBreakInsideLine() {
    // Shift+Enter shows as a line break, so it converts as one.
    QVERIFY(Open(MakeFile("prog.kvb", "10 a")));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(memo(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(memo(), QStringLiteral("20 b"));
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("prog.s")), ConvertWithCli("10 a\n20 b"));
  }

  // A NUL as the first byte leaves the editor empty, as the "NUL ends" row cuts the text at its
  // NUL.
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

  // Empty text brings a notice with only Ok instead of the confirmation, writes no file and leaves
  // the window as it was.
  void emptyEditor() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, clearByHand);
    QVERIFY(Open(MakeFile("prog.kvb", bytes)));
    if (clearByHand) {
      memo()->setFocus();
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

  // A single "\n" shows as two empty lines, which is not empty text, so the confirmation comes and
  // the conversion runs.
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

  // Both the Cancel button and Escape must leave the state unchanged and write no output.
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

  // Opening again after a conversion must reset the window to the freshly opened state, with the
  // encoding shown in the status field's tool tip, and a second conversion must still work.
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
    // No line stored: that first, then the warnings.
    QTest::newRow("many") << QByteArray("x\n").repeated(30) << kInvalid << 22 << "(10 more)";
    // With 200000 lines the tip still has 22 lines, so its length does not grow with the number of
    // warnings.
    QTest::newRow("very many") << QByteArray("x\n").repeated(200000) << kInvalid << 22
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
    // An empty tip counts as zero lines; counting breaks plus one would give 1.
    QCOMPARE(tip.isEmpty() ? 0 : tip.count(QLatin1Char('\n')) + 1, tipLines);
    QVERIFY2(tip.contains(mentions), qPrintable(tip));
  }


  // An invalid result says why in the first line of its tool tip, however
  // many warnings came before the one that made it so.
  void invalidResultSaysWhyFirst_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reason");
    // Taken from the conversion library's own constant, so the expected text cannot drift from
    // what the library writes.
    const QString noLine = QString::fromUtf8(tamso::kNoLineStoredText);
    QTest::newRow("not an address")
        << QByteArray("10 a\n") << "nonsense" << R"(address "nonsense" is not valid; using $10000)";
    QTest::newRow("blank after the address")
        << QByteArray("10 a\n") << "$8000 " << R"(address "$8000 " is not valid; using $10000)";
    QTest::newRow("the command line's 0x form")
        << QByteArray("10 a\n") << "0x8000" << R"(address "0x8000" is not valid; using $10000)";
    QTest::newRow("no line number") << QByteArray("rem a\nrem b\n") << "$10000" << noLine;
    QTest::newRow("50,000 lines without a number")
        << QByteArray("print 1\n").repeated(50000) << "$10000" << noLine;
    QTest::newRow("a cut after many warnings")
        << QByteArray("x\n").repeated(40) + "10 " + QByteArray(300, 'y') + "\n" << "$100"
        << "line 41: line longer than 255 bytes; the rest of its text is not stored";
  }

  // Only the first line of the tool tip is compared; the address field keeps the text that was
  // typed, even when it was not used.
  void invalidResultSaysWhyFirst() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, address);
    QFETCH(QString, reason);
    QVERIFY(Open(MakeFile("prog.kvb", bytes)));
    edit2()->setText(address);
    QVERIFY(ConvertConfirmed());
    QCOMPARE(edit1()->text(), kInvalid);
    QCOMPARE(edit1()->toolTip().section(QLatin1Char('\n'), 0, 0), reason);
    QCOMPARE(edit2()->text(), address);
  }

  void diskFullOnConvert() {
    QByteArray bytes;
    // Each of the 200 lines is like "10 print \"line\"\r\n", about 10 KB of output in all, well
    // past the 4096-byte limit.
    for (int i = 1; i <= 200; ++i) bytes += QByteArray::number(i * 10) + " print \"line\"\r\n";
    const QString source = MakeFile("prog.kvb", bytes);
    const QByteArray older = ConvertWithCli("10 older\n");
    // An older output is written first, so the test can show a failed write leaves it as it was.
    WriteBytes(InDir("prog.s"), older);
    QVERIFY(Open(source));
    // Typing makes the editor differ from the file, so comparing the state afterwards also proves
    // the edits were kept.
    TypeInEditor(QStringLiteral("typed"));
    const WindowState before = State();
    BoxSeen box;
    bool converted = false;
    {
      // The braces end the limit before the second conversion; the limit's destructor restores the
      // size limit and the signal handler.
      FileSizeLimit limit(4096);  // the new output is about 10 KB
      QVERIFY(limit.ok());
      converted = ConvertConfirmed([&](ModalScript& s) { s.Box(QMessageBox::Ok, &box); });
    }
    QVERIFY(converted);
    checkErrorBox(box, QStringLiteral("ﾌｧｲﾙ %1 に書き込めません.").arg(InDir("prog.s")));
    QCOMPARE(State(), before);
    // The failed write must not truncate or replace the older output.
    QCOMPARE(ReadBytes(InDir("prog.s")), older);
    QCOMPARE(Listing(dir->path()), (QStringList{"prog.kvb", "prog.s"}));
    // With room again, the same window converts.
    QVERIFY(ConvertConfirmed());
    // The expected source is the editor's lines joined with LF, typed text included.
    QCOMPARE(ReadBytes(InDir("prog.s")), ConvertWithCli(before.editor.join('\n').toUtf8()));
  }
};

}  // namespace window_testing

// Builds a main that creates the application and runs every private slot of the test class.
QTEST_MAIN(window_testing::WindowConvertTest)
#include "window_convert_test.moc"
