// Drag and drop: the same as "open" with the dropped path.
#include <QTest>
#include <sys/stat.h>
#include <QMimeData>
#include <QUrl>

#include "window_fixture.h"

namespace window_testing {
namespace {

// Drags `data` onto `target` and drops it there, as the window system
// delivers a drag from a file manager. True when the drop was taken.
bool DragAndDrop(QWidget* target, const QMimeData& data,
                 Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction) {
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDragMoveEvent move(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  QDropEvent drop(QPointF(at), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

// What a file manager puts on a drag of files: their URLs and their paths.
std::unique_ptr<QMimeData> FileDrag(const QStringList& paths) {
  auto data = std::make_unique<QMimeData>();
  QList<QUrl> urls;
  for (const QString& path : paths)
    urls << (path.contains(QLatin1String("://")) ? QUrl(path) : QUrl::fromLocalFile(path));
  data->setUrls(urls);
  data->setText(paths.join(QLatin1Char('\n')));
  return data;
}

}  // namespace

class WindowDropTest : public WindowFixture {
  Q_OBJECT

 private slots:
  void dropOpensFile_data() {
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
    if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) widget = memo->viewport();
    QVERIFY(widget);
    {
      ModalScript noDialog;  // records any dialog or box that comes up
      QVERIFY(DragAndDrop(widget, *FileDrag(paths)));
      QTRY_COMPARE_WITH_TIMEOUT(State().edit1, InDir(opened), kLoadedMachineMs);
      QVERIFY2(noDialog.done(), qPrintable(noDialog.report()));
    }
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
    QTRY_VERIFY2_WITH_TIMEOUT(script.done(), qPrintable(script.report()), kLoadedMachineMs);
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
      QTRY_VERIFY2_WITH_TIMEOUT(script.done(), qPrintable(script.report()), kLoadedMachineMs);
    } else {
      QVERIFY(Open(path, kAllFilesFilter, [&](ModalScript& s) { s.Box(QMessageBox::Ok, &box); }));
    }
    checkErrorBox(box, QStringLiteral("ﾌｧｲﾙ %1 は開けません.").arg(path));
    QCOMPARE(State(), before);
  }

  void dropsThatAreNotFiles() {
    QVERIFY(Open(MakeFile("a.kvb", "10 a\n")));
    const QString b = MakeFile("b.kvb", "10 b\n");
    const WindowState before = State();
    // A move is never taken: the file manager would delete the file.
    QVERIFY(!DragAndDrop(form.get(), *FileDrag({b}), Qt::MoveAction));
    QVERIFY(!DragAndDrop(memo()->viewport(), *FileDrag({b}), Qt::MoveAction));
    // No local file among the URLs: the window takes nothing.
    QVERIFY(!DragAndDrop(form.get(), *FileDrag({"http://example.org/b.kvb"})));
    // Whatever the drops may have queued has run.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(State(), before);
    QCOMPARE(ReadBytes(b), QByteArray("10 b\n"));
    // Text dragged onto the editor is still text for the editor.
    QMimeData text;
    text.setText(QStringLiteral("20 dropped"));
    QVERIFY(DragAndDrop(memo()->viewport(), text));
    QTRY_VERIFY2_WITH_TIMEOUT(memo()->toPlainText().contains("20 dropped"), qPrintable(memo()->toPlainText()),
                              kLoadedMachineMs);
    QCOMPARE(State().edit1, before.edit1);
  }
};

}  // namespace window_testing

QTEST_MAIN(window_testing::WindowDropTest)
#include "window_drop_test.moc"
