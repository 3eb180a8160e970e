// "open": the file dialog, its filters, and the file it loads.
#include <QTest>
#include <QComboBox>
#include <QListView>
#include <QScreen>

#include "window_fixture.h"

namespace window_testing {
namespace {

// 8 MiB of program lines: a text the editor takes a piece at a time.
QByteArray LargeProgram() {
  QByteArray bytes;
  for (int n = 10; bytes.size() < (8 << 20); ++n) bytes += QByteArray::number(n) + " print \"abc\" ' c\n";
  return bytes;
}

}  // namespace

class WindowOpenTest : public WindowFixture {
  Q_OBJECT

 private slots:
  void openLoadsFile_data() {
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

  // What "convert" will warn of, whatever the editor then holds, is said as
  // soon as the file is open: in the path field's tool tip, which is tinted,
  // in the words "convert" uses.
  void openSaysWhatConvertWillWarnOf_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("mentions");
    QByteArray utf16("\xff\xfe");
    for (const char c : QByteArray("10 PRINT \"HELLO\"\r\n20 GOTO 10\r\n")) utf16 += c + QByteArray(1, '\0');
    QTest::newRow("UTF-16") << utf16 << "line 1: NUL byte: the text ends here; the 58 bytes after "
                                        "it are not read (the text looks like UTF-16: save it as "
                                        "UTF-8 first)";
    QTest::newRow("NUL in a text") << QByteArray("10 a\n20 b\0" "30 c\n", 15)
                                   << "line 2: NUL byte: the text ends here; the 5 bytes after it are not read";
  }

  void openSaysWhatConvertWillWarnOf() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, mentions);
    const QColor plain = edit1()->palette().color(QPalette::Base);
    const QString path = MakeFile("p.kvb", bytes);
    QVERIFY(Open(path));
    // The path and the editor as the file's text gives them.
    QCOMPARE(edit1()->text(), path);
    const QStringList tip = edit1()->toolTip().split(QLatin1Char('\n'));
    QVERIFY2(tip.contains(mentions), qPrintable(tip.join(" / ")));
    QVERIFY(tip.constFirst().startsWith(QStringLiteral("Encoding: ")));
    // The field is tinted, its text still legible on the tint.
    const QColor tint = edit1()->palette().color(QPalette::Base);
    QVERIFY(tint != plain);
    edit1()->repaint();
    const QImage shown = edit1()->grab().toImage();
    QCOMPARE(shown.pixelColor(shown.width() - 4, shown.height() / 2), tint);
    // The words "convert" then says.
    QVERIFY(ConvertConfirmed());
    QCOMPARE(edit1()->text(), kInvalid);
    QVERIFY2(edit1()->toolTip().split(QLatin1Char('\n')).contains(mentions), qPrintable(edit1()->toolTip()));
    // A file without such a warning: no tint, the encoding alone.
    QVERIFY(Open(MakeFile("q.kvb", "10 a\n")));
    QCOMPARE(edit1()->toolTip(), QStringLiteral("Encoding: Shift_JIS"));
    QCOMPARE(edit1()->palette().color(QPalette::Base), plain);
    QVERIFY(ConvertConfirmed());
    QCOMPARE(edit1()->text(), kDone);
    QCOMPARE(edit1()->palette().color(QPalette::Base), plain);
  }

  // A path too long for the field keeps the file's name in view and is
  // whole in the tool tip, and while the field has the focus.
  void longPathShowsTheName() {
    QString folders;
    while (folders.size() < 220) folders += QStringLiteral("very_long_directory_name_%1/").arg(folders.size());
    const QString path = MakeFile(folders + "program.kvb", "10 a\n");
    QVERIFY(QFile::encodeName(path).size() >= 244);
    QVERIFY(Open(path));
    const QString shown = edit1()->text();
    QVERIFY2(shown.endsWith(QStringLiteral("program.kvb")), qPrintable(shown));
    QVERIFY2(shown.startsWith(path.left(8)) && shown.contains(QChar(0x2026)), qPrintable(shown));
    // It fits, shown from its start.
    QCOMPARE(edit1()->cursorPosition(), 0);
    QVERIFY(edit1()->fontMetrics().horizontalAdvance(shown) < edit1()->width());
    QCOMPARE(edit1()->toolTip(), path + QStringLiteral("\nEncoding: Shift_JIS"));
    QCOMPARE(form->outputFileName(), QFile::encodeName(path.chopped(4) + ".s").toStdString());
    // Clicked, to be selected and copied: the whole path.
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QTest::mouseClick(edit1(), Qt::LeftButton);
    QTRY_VERIFY(edit1()->hasFocus());
    QCOMPARE(edit1()->text(), path);
    edit1()->selectAll();
    QCOMPARE(edit1()->selectedText(), path);
    button2()->setFocus();
    QTRY_COMPARE(edit1()->text(), shown);
    QVERIFY(ConvertConfirmed());
    QCOMPARE(edit1()->text(), kDone);
    QCOMPARE(ReadBytes(path.chopped(4) + ".s"), ConvertWithCli("10 a\n"));
  }

  // A large file goes into the editor while the window goes on answering:
  // it repaints and handles its timers. Meanwhile "open" and "convert" wait
  // and the editor takes no typing; the text arrives whole, as if set at once.
  void largeOpenKeepsAnswering() {
    const QByteArray bytes = LargeProgram();
    const QString path = MakeFile("large.kvb", bytes);
    QVERIFY(Open(MakeFile("small.kvb", "10 a\n")));

    int ticks = 0;
    int paints = 0;
    QStringList during;  // what the window showed while loading
    struct PaintCounter : QObject {
      int* paints;
      bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++*paints;
        return false;
      }
    } counter;
    counter.paints = &paints;
    memo()->viewport()->installEventFilter(&counter);
    // Any box or dialog that comes up while loading is closed, and noted.
    auto nothingAsked = std::make_unique<ModalScript>();
    QTimer heartbeat;
    heartbeat.setInterval(1);
    connect(&heartbeat, &QTimer::timeout, [&] {
      if (++ticks != 3) return;
      during << QString::number(memo()->document()->characterCount());
      QTest::mouseClick(button1(), Qt::LeftButton);
      QTest::mouseClick(button2(), Qt::LeftButton);
      memo()->setFocus();
      QTest::keyClicks(memo(), QStringLiteral("typed"));
    });
    heartbeat.start();
    form->OpenFile(path);
    heartbeat.stop();
    memo()->viewport()->removeEventFilter(&counter);

    QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
    QVERIFY(paints > 0);
    // The text came in while the window answered: part of it, at first.
    QCOMPARE(during.size(), 1);
    QVERIFY2(during[0].toInt() < bytes.size(), qPrintable(during[0]));
    QVERIFY2(nothingAsked->done(), qPrintable(nothingAsked->report()));
    nothingAsked.reset();
    QCOMPARE(memo()->toPlainText(), QString::fromLatin1(bytes));
    QCOMPARE(memo()->document()->isUndoAvailable(), false);
    QCOMPARE(memo()->document()->isModified(), false);
    QCOMPARE(memo()->isReadOnly(), false);
    QCOMPARE(edit1()->text(), path);
    QVERIFY(button1()->isEnabled());
    QCOMPARE(form->outputFileName(), QFile::encodeName(InDir("large.s")).toStdString());
    // And it converts as the command line converts the file.
    QVERIFY(ConvertConfirmed());
    QCOMPARE(ReadBytes(InDir("large.s")), ConvertWithCli(bytes));
  }

  // Once the dialog has closed, the screen shows the window again where the
  // dialog was while the file is still loading, not when it is in.
  void dialogGoneWhileLoading() {
    const QByteArray bytes = LargeProgram();
    const QString path = MakeFile("large.kvb", bytes);
    QRect dialogPlace;
    ModalScript script;
    script.Expect<QFileDialog>([&dialogPlace, &path](QFileDialog* dialog) {
      dialogPlace = dialog->frameGeometry();
      TypeFileName(dialog, path);
      PressOpen(dialog);
    });
    // Below the editor nothing changes while the text comes in: there the
    // screen must show what the window draws.
    const QRect row = QRect(form->mapToGlobal(QPoint(0, 300)), QSize(form->width(), 75));
    bool loading = false;
    bool shownWhileLoading = false;
    QTimer look;
    look.setInterval(1);
    connect(&look, &QTimer::timeout, [&] {
      loading = memo()->isReadOnly();
      if (!loading || shownWhileLoading || dialogPlace.isNull()) return;
      const QRect covered = row.intersected(dialogPlace);
      if (covered.isEmpty()) return;
      const QImage screen = form->screen()->grabWindow(0, covered.x(), covered.y(), covered.width(),
                                                       covered.height()).toImage().convertToFormat(QImage::Format_RGB32);
      const QImage drawn = form->grab(QRect(form->mapFromGlobal(covered.topLeft()), covered.size()))
                               .toImage().convertToFormat(QImage::Format_RGB32);
      shownWhileLoading = screen == drawn;
    });
    look.start();
    QTest::mouseClick(button2(), Qt::LeftButton);
    look.stop();
    QVERIFY2(script.done(), qPrintable(script.report()));
    QVERIFY(!dialogPlace.isNull());
    QVERIFY2(!row.intersected(dialogPlace).isEmpty(), "the dialog did not cover the window's bottom row");
    QVERIFY(shownWhileLoading);
    QCOMPARE(edit1()->text(), path);
    QCOMPARE(memo()->document()->blockCount(), bytes.count('\n') + 1);
  }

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

  void reopenReplaces() {
    QVERIFY(Open(MakeFile("a.kvb", "10 a\n20 aa\n")));
    TypeInEditor(QStringLiteral("edited"));
    const QString b = MakeFile("sub/b.txt", "10 b");
    QVERIFY(Open(b));
    QCOMPARE(State(), OpenedState({"10 b"}, b, "sub/b.s"));
  }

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
        firstFilters << combo->currentText();
        QTRY_COMPARE_WITH_TIMEOUT(shown(dialog).size(), 3, kLoadedMachineMs);
        kelvraListing = shown(dialog);
        ModalScript::SelectFilter(dialog, kAllFilesFilter);
        QTRY_COMPARE_WITH_TIMEOUT(shown(dialog).size(), 5, kLoadedMachineMs);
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
    look(filter, files, {});
    QCOMPARE(filter, kAllFilesFilter);
    QCOMPARE(files, QStringList{InDir("prog")});
    look(filter, files, InDir("prog.kvb"));
    QCOMPARE(filter, kAllFilesFilter);
    QCOMPARE(files, QStringList{InDir("prog")});
    look(filter, files, {});
    QCOMPARE(files, QStringList{InDir("prog.kvb")});
  }
};

}  // namespace window_testing

QTEST_MAIN(window_testing::WindowOpenTest)
#include "window_open_test.moc"
