// The window as it starts: its controls, their places, fonts and tab order.
#include <QTest>
#include <QFontInfo>
#include <QLabel>
#include <QListView>
#include <QScrollBar>

#include "window_fixture.h"

namespace window_testing {

// Checks the fresh window against exact values: title, position, control rectangles, fonts, editor
// behaviour and tab order.
class WindowLayoutTest : public WindowFixture {
  Q_OBJECT

 private slots:
  void startState() {
    QCOMPARE(form->objectName(), QStringLiteral("Form1"));
    // Focus is checked twice: first the window's own focus widget, then the application's after
    // activation, which QTRY retries until the window becomes active.
    QCOMPARE(form->focusWidget(), button2());
    form->activateWindow();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), button2(), kLoadedMachineMs);
    QCOMPARE(form->windowTitle(), QStringLiteral("tamso ver1.0b'"));
    QCOMPARE(form->windowHandle()->title(), QStringLiteral("tamso ver1.0b'"));
    // frameGeometry includes the window frame, so this is the outer corner, while size() is the
    // inside area.
    QCOMPARE(form->frameGeometry().topLeft(), QPoint(200, 107));
    QCOMPARE(form->size(), QSize(603, 375));
    QCOMPARE(State(), StartState());
    QCOMPARE(button1()->text(), QStringLiteral("convert"));
    QCOMPARE(button2()->text(), QStringLiteral("open"));
    QVERIFY(button2()->isEnabled());
    QCOMPARE(form->findChild<QLabel*>(QStringLiteral("Label1"))->text(),
             QStringLiteral("Dest addr:"));
    // The open dialog exists as a child of the window from the start and stays hidden until "open"
    // is clicked.
    auto* dialog = form->findChild<QFileDialog*>(QStringLiteral("OpenDialog1"));
    QVERIFY(dialog);
    QVERIFY(!dialog->isVisible());
  }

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

  void labelShowsWholeCaption() {
    auto* label = form->findChild<QLabel*>(QStringLiteral("Label1"));
    QCOMPARE(label->pos(), QPoint(224, 320));
    // The label must be at least as wide as its caption's advance and end before Edit2 starts, so
    // its text is neither cut off nor overlapped.
    QVERIFY(label->width() >= label->fontMetrics().horizontalAdvance(label->text()));
    QVERIFY(label->geometry().right() < edit2()->geometry().left());
  }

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
    // Key_Return has already started a second block; Tab must move focus to Edit2 without adding a
    // character.
    QTest::keyClick(memo(), Qt::Key_Tab);
    QCOMPARE(State().editor, (QStringList{"10 a", "20 b"}));
    QCOMPARE(form->focusWidget(), edit2());
  }

  void tabOrder() {
    // Presses Tab five times from the current focus, recording where focus lands each time, which
    // shows where the cycle wraps.
    auto order = [this] {
      QStringList names;
      for (int i = 0; i < 5; ++i) {
        QTest::keyClick(form->focusWidget(), Qt::Key_Tab);
        names << form->focusWidget()->objectName();
      }
      return names;
    };
    button2()->setFocus();
    // Before a file is open Button1 is disabled and skipped, so focus cycles Memo1, Edit2,
    // Button2; after the open Button1 joins between Edit2 and Button2; Edit1 is never in the
    // cycle.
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
};

}  // namespace window_testing

QTEST_MAIN(window_testing::WindowLayoutTest)
#include "window_layout_test.moc"
