// The editor's marks: what the conversion will do with each line.
#include <QTest>
#include <QScrollBar>
#include <QTextLayout>

#include "program_highlighter.h"
#include "source_text.h"
#include "window_fixture.h"

namespace window_testing {
namespace {

// The marks of one editor line, a letter per character: N number, L literal,
// C comment, S skipped, X cut, "." none, "?" a format that is none of them.
QString MarksOf(const QTextBlock& block) {
  using Mark = ProgramHighlighter::Mark;
  const std::pair<Mark, QChar> letters[] = {{Mark::Number, 'N'},
                                            {Mark::Literal, 'L'},
                                            {Mark::Comment, 'C'},
                                            {Mark::Skipped, 'S'},
                                            {Mark::Cut, 'X'}};
  const auto* highlighter = block.document()->findChild<ProgramHighlighter*>();
  if (!highlighter) return QStringLiteral("<no highlighter>");
  QString marks(block.length() - 1, QLatin1Char('.'));
  for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
    QChar letter = '?';
    for (const auto& [mark, l] : letters) {
      if (range.format == highlighter->markFormat(mark)) letter = l;
    }
    for (int i = range.start; i < range.start + range.length && i < marks.size(); ++i)
      marks[i] = letter;
  }
  return marks;
}

QStringList MarksOf(const QTextDocument* document) {
  QStringList marks;
  for (QTextBlock b = document->begin(); b.isValid(); b = b.next()) marks << MarksOf(b);
  return marks;
}

QString Repeat(char letter, int count) { return QString(count, QLatin1Char(letter)); }

}  // namespace

class WindowMarksTest : public WindowFixture {
  Q_OBJECT

 private slots:
  void highlighting_data() {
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
    QTest::newRow("UTF-8")
        << QByteArray("10 a$=\"\xe8\xa1\xa8\xe3\x82\xbd\" ' \xe3\x81\x82\n"
                      "30 \"\xf0\x9f\x98\x80\" ' x\n"
                      "20 " +
                      QByteArray("\xe3\x81\x82").repeated(100) + "\n")
        << QStringList{"NN....LLLL.CCC", "NN.LLLL.CCC", "NN." + Repeat('.', 84) + Repeat('X', 16),
                       ""};
    QTest::newRow("UTF-8 byte order mark: no part of line 1")
        << QByteArray("\xef\xbb\xbf" "10 a\n20 \"\xc3\xa9\"") << QStringList{".NN..", "NN.LLL"};
    QTest::newRow("Latin-1") << QByteArray("10 \"\xe9\" ' \xff\n\xe9t\xe9")
                             << QStringList{"NN.LLL.CCC", "SSS"};
  }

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

  void newEncodingMarksAgainAndKeepsUndo() {
    // The same line in another encoding: a 2-byte and a 3-byte character
    // move the cut; the undo history stays.
    QPlainTextEdit editor;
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
};

}  // namespace window_testing

QTEST_MAIN(window_testing::WindowMarksTest)
#include "window_marks_test.moc"
