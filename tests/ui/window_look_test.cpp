// What the window shows of a text, driven on the real window on an X server:
// which font draws which character, the encoding "open" chose, characters
// the editor marks, what "convert" refuses before it asks, and the warning
// for a NUL that ended a file's text, checked against tamso-convert run as a
// process.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QGlyphRun>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>
#include <algorithm>
#include <functional>
#include <memory>

#include "Unit1.h"
#include "window_fixture.h"
#include "window_placement.h"

namespace {

using window_testing::kConfirm;
using window_testing::kConvert;
using window_testing::kInvalid;
using window_testing::ReadBytes;

// The families the window draws with: Latin first, Japanese for the rest.
const QString kEditorLatin = QStringLiteral("Inconsolata");
const QString kEditorJapanese = QStringLiteral("IPAGothic");
const QString kWindowLatin = QStringLiteral("DejaVu Sans");
const QString kWindowJapanese = QStringLiteral("IPAPGothic");

struct CliRun {
  QByteArray output;
  QString warnings;
};

// tamso-convert on `source`: the S-records it writes and what it warns of.
CliRun ConvertWithCli(const QString& source) {
  QProcess process;
  process.start(kConvert, {QStringLiteral("-o"), QStringLiteral("-"), source});
  if (!process.waitForFinished(60000)) return {"<tamso-convert did not finish>", {}};
  return {process.readAllStandardOutput(), QString::fromUtf8(process.readAllStandardError())};
}

// The family of the font that draws the character at `position` of a laid
// out block.
QString DrawnBy(const QTextLayout* layout, int position) {
  const QList<QGlyphRun> runs = layout->glyphRuns(position, 1);
  return runs.isEmpty() ? QStringLiteral("<no glyph>") : runs.constFirst().rawFont().familyName();
}

// The same for a character alone in `font`, as a control draws its text.
QString DrawnBy(const QFont& font, const QString& character) {
  QTextLayout layout(character, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  return DrawnBy(&layout, 0);
}

// Runs `action` while answering every message box with OK; the texts of the
// boxes, in the order they came.
QStringList BoxesAnsweredWithOk(const std::function<void()>& action) {
  QStringList texts;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&texts] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    texts << box->text();
    box->button(QMessageBox::Ok)->click();
  });
  timer.start(20);
  action();
  return texts;
}

}  // namespace

class WindowLookTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir;
  std::unique_ptr<TForm1> form;

  QPlainTextEdit* memo() const { return form->findChild<QPlainTextEdit*>(QStringLiteral("Memo1")); }
  QLineEdit* edit1() const { return form->findChild<QLineEdit*>(QStringLiteral("Edit1")); }
  QPushButton* convertButton() const {
    return form->findChild<QPushButton*>(QStringLiteral("Button1"));
  }
  QString InDir(const QString& name) const { return dir->filePath(name); }

  QString MakeFile(const QString& name, const QByteArray& bytes) {
    QFile file(InDir(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
    return file.fileName();
  }

  // Opens a new file holding `bytes`, as "open" does; its path.
  QString OpenNew(const QString& name, const QByteArray& bytes) {
    const QString path = MakeFile(name, bytes);
    form->OpenFile(path);
    return path;
  }

  // Clicks "convert"; the boxes it showed, each answered with OK.
  QStringList ClickConvert() {
    return BoxesAnsweredWithOk([this] { QTest::mouseClick(convertButton(), Qt::LeftButton); });
  }

  void TypeNewLine(const QString& text) {
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(memo(), Qt::Key_Return);
    // Key presses that carry their characters, as a keyboard layout gives
    // them (QTest's key clicks take ASCII only).
    for (const QChar c : text) {
      QTest::sendKeyEvent(QTest::Click, memo(), Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
  }

  // The tool tip the editor shows with the pointer on the character at
  // `position`; empty when it shows none.
  QString ToolTipAt(int position) {
    QTextCursor cursor(memo()->document());
    cursor.setPosition(position);
    const QRect left = memo()->cursorRect(cursor);
    cursor.setPosition(position + 1);
    const QRect right = memo()->cursorRect(cursor);
    const QPoint at((left.left() + right.left()) / 2, left.center().y());
    QToolTip::hideText();
    if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, window_testing::kLoadedMachineMs)) return QStringLiteral("<stuck>");
    QHelpEvent event(QEvent::ToolTip, at, memo()->viewport()->mapToGlobal(at));
    QApplication::sendEvent(memo()->viewport(), &event);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  }

  const QTextLayout* LayoutOfLine(int line) const {
    return memo()->document()->findBlockByNumber(line).layout();
  }

 private slots:
  void initTestCase() { QApplication::setApplicationName(QStringLiteral("tamso")); }

  void init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    form = std::make_unique<TForm1>();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get(), window_testing::kLoadedMachineMs));
  }

  void cleanup() {
    form.reset();
    dir.reset();
  }

  // ---- fonts: ASCII from a Latin font, straight quotes, Japanese after it ----

  void editorDrawsAsciiWithTheLatinFont_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("family");
    // 20 a$="it's" あ  (Shift-JIS)
    const QByteArray line = "20 a$=\"it's\" \x82\xa0\r\n";
    QTest::newRow("double quote 0x22") << line << 5 << kEditorLatin;
    QTest::newRow("apostrophe 0x27") << line << 8 << kEditorLatin;
    QTest::newRow("letter") << line << 3 << kEditorLatin;
    QTest::newRow("digit") << line << 0 << kEditorLatin;
    QTest::newRow("hiragana") << line << 13 << kEditorJapanese;
    QTest::newRow("half-width katakana") << QByteArray("10 \xb1") << 3 << kEditorJapanese;
  }

  void editorDrawsAsciiWithTheLatinFont() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, position);
    QFETCH(QString, family);
    OpenNew(QStringLiteral("prog.kvb"), bytes);
    QCOMPARE(DrawnBy(LayoutOfLine(0), position), family);
  }

  // A column is as wide for every ASCII character and half-width kana, and
  // a kanji takes two, at 13 pixels.
  void editorColumnsAreFixed() {
    const QFont font = memo()->font();
    QCOMPARE(QFontInfo(font).pixelSize(), 13);
    const QFontMetricsF metrics(font);
    const qreal column = metrics.horizontalAdvance(QLatin1Char('M'));
    QCOMPARE(column, 6.5);
    for (const QString& narrow : {QStringLiteral("i"), QStringLiteral("\""), QStringLiteral("'"),
                                  QStringLiteral(" "), QStringLiteral("ｱ")}) {
      QCOMPARE(metrics.horizontalAdvance(narrow), column);
    }
    QCOMPARE(metrics.horizontalAdvance(QStringLiteral("表")), 2 * column);
  }

  void windowDrawsAsciiWithTheLatinFont_data() {
    QTest::addColumn<QString>("character");
    QTest::addColumn<QString>("family");
    QTest::newRow("double quote 0x22") << "\"" << kWindowLatin;
    QTest::newRow("apostrophe 0x27") << "'" << kWindowLatin;
    QTest::newRow("letter") << "a" << kWindowLatin;
    QTest::newRow("kanji") << "表" << kWindowJapanese;
  }

  void windowDrawsAsciiWithTheLatinFont() {
    QFETCH(QString, character);
    QFETCH(QString, family);
    QCOMPARE(QFontInfo(edit1()->font()).pixelSize(), 12);
    // The path field and the buttons: all controls but the editor.
    QCOMPARE(DrawnBy(edit1()->font(), character), family);
    QCOMPARE(DrawnBy(convertButton()->font(), character), family);
  }

  // ---- the window on its screen ----

  void keptOnScreen_data() {
    QTest::addColumn<QRect>("outer");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QPoint>("kept");
    const QRect screen(0, 0, 640, 512);  // 1280 x 1024 at twice the scale
    QTest::newRow("inside: stays") << QRect(200, 107, 603, 375) << QRect(0, 0, 1280, 1024)
                                   << QPoint(200, 107);
    QTest::newRow("over the right edge") << QRect(200, 107, 603, 375) << screen << QPoint(37, 107);
    QTest::newRow("over the bottom edge") << QRect(10, 300, 603, 375) << screen << QPoint(10, 137);
    QTest::newRow("left of the screen") << QRect(-50, -20, 100, 100) << screen << QPoint(0, 0);
    QTest::newRow("wider than the screen") << QRect(200, 107, 700, 375) << screen << QPoint(0, 107);
    QTest::newRow("larger both ways: top-left on it")
        << QRect(300, 300, 1000, 1000) << screen << QPoint(0, 0);
    QTest::newRow("second screen to the right")
        << QRect(1500, 107, 603, 375) << QRect(1280, 0, 640, 512) << QPoint(1317, 107);
    QTest::newRow("exactly fits") << QRect(37, 137, 603, 375) << screen << QPoint(37, 137);
  }

  void keptOnScreen() {
    QFETCH(QRect, outer);
    QFETCH(QRect, screen);
    QFETCH(QPoint, kept);
    const QRect result = KeptOnScreen(outer, screen);
    QCOMPARE(result.topLeft(), kept);
    QCOMPARE(result.size(), outer.size());
  }

  // ---- the encoding "open" chose ----

  void encodingInToolTip_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("tip");
    QTest::newRow("ASCII") << QByteArray("10 a\n") << "Encoding: Shift_JIS";
    QTest::newRow("Shift-JIS") << QByteArray("10 \x82\xa0\n") << "Encoding: Shift_JIS";
    QTest::newRow("UTF-8") << QByteArray("10 \xe3\x81\x82\n") << "Encoding: UTF-8";
    QTest::newRow("UTF-8 with a line separator")
        << QByteArray("10 print \"\xc3\xbc\xe2\x80\xa8x\"\n") << "Encoding: UTF-8";
    QTest::newRow("Latin-1") << QByteArray("10 \xff\n") << "Encoding: ISO-8859-1";
  }

  void encodingInToolTip() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, tip);
    const QString path = OpenNew(QStringLiteral("prog.kvb"), bytes);
    QCOMPARE(edit1()->text(), path);
    QCOMPARE(edit1()->toolTip(), tip);
  }

  // ---- U+2028 and U+2029: characters of a UTF-8 text ----

  void separatorsStayCharacters_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("lines");
    QTest::newRow("line separator in a literal") << QByteArray("10 print \"\xc3\xbc\xe2\x80\xa8x\"\n") << 2;
    QTest::newRow("both, between lines")
        << QByteArray("10 a\xe2\x80\xa8" "20 b\r\n30 c\xe2\x80\xa9\n40 \xe2\x80\xa9\xe2\x80\xa8") << 3;
    QTest::newRow("at the start") << QByteArray("\xe2\x80\xa9" "10 a") << 1;
  }

  void separatorsStayCharacters() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, lines);
    const QString path = OpenNew(QStringLiteral("prog.kvb"), bytes);
    QCOMPARE(edit1()->toolTip(), QStringLiteral("Encoding: UTF-8"));
    // The editor breaks lines only where the file does.
    QCOMPARE(memo()->document()->blockCount(), lines);
    QVERIFY(!memo()->document()->toRawText().contains(QChar::LineSeparator));
    // The pointer on one says what it is.
    const QString raw = memo()->document()->toRawText();
    const auto standIn = std::find_if(raw.begin(), raw.end(), [](QChar c) {
      return tamso::StoodFor(c.unicode()) != c.unicode();
    });
    QVERIFY(standIn != raw.end());
    const int at = static_cast<int>(standIn - raw.begin());
    QVERIFY2(ToolTipAt(at).contains(QStringLiteral("not a line break")), qPrintable(ToolTipAt(at)));
    // Copied out of the editor, they are themselves again.
    memo()->selectAll();
    memo()->copy();
    QTRY_VERIFY_WITH_TIMEOUT(!QGuiApplication::clipboard()->text().contains(QChar(tamso::kLineSeparatorStandIn)) &&
                                 !QGuiApplication::clipboard()->text().contains(QChar(tamso::kParagraphSeparatorStandIn)),
                             window_testing::kLoadedMachineMs);
    QCOMPARE(QGuiApplication::clipboard()->text().toUtf8(),
             QByteArray(bytes).replace("\r\n", "\n").replace("\r", "\n"));
    // Converted byte for byte, as the command line converts the file.
    const CliRun cli = ConvertWithCli(path);
    QCOMPARE(ClickConvert(), QStringList{kConfirm});
    QCOMPARE(ReadBytes(InDir(QStringLiteral("prog.s"))), cli.output);
  }

  // Pasted back, a separator stays a character of its line, as copied.
  void pastedSeparatorStaysACharacter() {
    OpenNew(QStringLiteral("prog.kvb"), QByteArray("10 print \"\xc3\xbc\"\n"));
    QCOMPARE(memo()->document()->blockCount(), 2);
    QGuiApplication::clipboard()->setText(QStringLiteral("20 a\u2028b"));
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("20 a\u2028b"));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(memo(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(memo()->document()->blockCount(), 2);
    QCOMPARE(memo()->document()->lastBlock().text(),
             QStringLiteral("20 a") + QChar(tamso::kLineSeparatorStandIn) + QStringLiteral("b"));
    // Converted as a file holding that line converts.
    const CliRun cli = ConvertWithCli(MakeFile(QStringLiteral("expected.kvb"),
                                               QByteArray("10 print \"\xc3\xbc\"\n20 a\xe2\x80\xa8" "b")));
    QCOMPARE(ClickConvert(), QStringList{kConfirm});
    QCOMPARE(ReadBytes(InDir(QStringLiteral("prog.s"))), cli.output);
  }

  // ---- a character the file's encoding cannot hold ----

  void unwritableCharacterMarked_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("why");
    QTest::newRow("euro in Shift-JIS")
        << QByteArray("10 \x82\xa0") << "20 print \"€\" ' c"
        << "文字「€」(U+20AC) は Shift_JIS のファイルに書けません";
    QTest::newRow("kana in Latin-1")
        << QByteArray("10 \xff") << "20 print \"あ\" ' c"
        << "文字「あ」(U+3042) は ISO-8859-1 のファイルに書けません";
  }

  void unwritableCharacterMarked() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, typed);
    QFETCH(QString, why);
    OpenNew(QStringLiteral("prog.kvb"), bytes);
    TypeNewLine(typed);
    const QTextBlock block = memo()->document()->findBlockByNumber(1);
    QCOMPARE(block.text(), typed);
    const int bad = static_cast<int>(typed.indexOf(QStringLiteral("\"")) + 1);
    const auto formatAt = [&block](int position) {
      for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
        if (position >= range.start && position < range.start + range.length) return range.format;
      }
      return QTextCharFormat();
    };
    // The character: a red wavy underline, over its literal's colour.
    const QTextCharFormat marked = formatAt(bad);
    QCOMPARE(marked.underlineStyle(), QTextCharFormat::WaveUnderline);
    QVERIFY(marked.underlineColor().red() > 0x80 && marked.underlineColor().green() < 0x40);
    QCOMPARE(marked.foreground(), formatAt(bad - 1).foreground());
    // The rest of the line keeps its colours: number, literal, comment.
    const QTextCharFormat number = formatAt(0);
    const QTextCharFormat literal = formatAt(bad - 1);
    const QTextCharFormat comment = formatAt(static_cast<int>(typed.size()) - 1);
    QVERIFY(number.hasProperty(QTextFormat::ForegroundBrush));
    QVERIFY(literal.hasProperty(QTextFormat::ForegroundBrush));
    QVERIFY(comment.hasProperty(QTextFormat::ForegroundBrush));
    QVERIFY(number.foreground() != literal.foreground());
    QVERIFY(literal.foreground() != comment.foreground());
    for (const QTextCharFormat& unmarked : {number, literal, comment}) {
      QCOMPARE(unmarked.underlineStyle(), QTextCharFormat::NoUnderline);
    }
    // Its tool tip says why "convert" refuses it; the others have none.
    const int position = block.position() + bad;
    QCOMPARE(ToolTipAt(position), why);
    QCOMPARE(ToolTipAt(position - 1), QString());
    // And "convert" refuses it with the same words, before any question.
    QCOMPARE(ClickConvert(), QStringList{QStringLiteral("2 行目の") + why + "."});
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList{"prog.kvb"});
  }

  // Anywhere over a marked character its tool tip shows, over one outside
  // the Basic Multilingual Plane (two UTF-16 units) too.
  void toolTipOverTheWholeCharacter_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("why");
    QTest::newRow("euro") << "20 \"€\"" << "文字「€」(U+20AC) は Shift_JIS のファイルに書けません";
    QTest::newRow("outside the BMP")
        << "20 \"\U0001F600\"" << "文字「\U0001F600」(U+1F600) は Shift_JIS のファイルに書けません";
  }

  void toolTipOverTheWholeCharacter() {
    QFETCH(QString, typed);
    QFETCH(QString, why);
    OpenNew(QStringLiteral("prog.kvb"), QByteArray("10 \x82\xa0"));
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(memo(), Qt::Key_Return);
    QTest::sendKeyEvent(QTest::Click, memo(), Qt::Key_unknown, typed, Qt::NoModifier);
    const QTextBlock block = memo()->document()->findBlockByNumber(1);
    QCOMPARE(block.text(), typed);
    const int start = block.position() + 4;
    const int end = block.position() + static_cast<int>(typed.size()) - 1;
    QTextCursor cursor(memo()->document());
    cursor.setPosition(start);
    const QRect left = memo()->cursorRect(cursor);
    cursor.setPosition(end);
    const QRect right = memo()->cursorRect(cursor);
    QVERIFY(right.left() - left.left() >= 4);
    for (int x = left.left() + 1; x < right.left(); ++x) {
      const QPoint at(x, left.center().y());
      QToolTip::hideText();
      QTRY_VERIFY(!QToolTip::isVisible());
      QHelpEvent event(QEvent::ToolTip, at, memo()->viewport()->mapToGlobal(at));
      QApplication::sendEvent(memo()->viewport(), &event);
      QVERIFY2(QToolTip::isVisible(), qPrintable(QString::number(x - left.left())));
      QCOMPARE(QToolTip::text(), why);
    }
  }

  // ---- refused before the question ----

  void sourceNamedLikeItsOutputRefusedBeforeAsking() {
    const QByteArray bytes = "10 print 1\r\n";
    const QString source = OpenNew(QStringLiteral("x.s"), bytes);
    QCOMPARE(ClickConvert(),
             QStringList{QStringLiteral("ﾌｧｲﾙ %1 は変換元のファイルなので上書きできません.").arg(source)});
    QCOMPARE(ReadBytes(source), bytes);
    // The window stays as it was: the file is still open.
    QCOMPARE(edit1()->text(), source);
    QVERIFY(convertButton()->isEnabled());
    QCOMPARE(memo()->toPlainText(), QStringLiteral("10 print 1\n"));
  }

  // ---- a NUL that ended the file's text ----

  void nulWarnsAsTheCommandLine_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");  // what the editor shows
    QTest::addColumn<QString>("mentions");
    const QString utf16 = QStringLiteral("looks like UTF-16");
    // printf '10 PRINT "HELLO"\r\n20 GOTO 10\r\n' | iconv -t UTF-16
    const QString text = QStringLiteral("10 PRINT \"HELLO\"\r\n20 GOTO 10\r\n");
    QByteArray littleEndian("\xff\xfe");
    for (const QChar c : text) littleEndian += QByteArray(1, static_cast<char>(c.unicode())) + '\0';
    QTest::newRow("UTF-16 with a byte order mark") << littleEndian << "ÿþ1" << utf16;
    QTest::newRow("UTF-16 without one") << littleEndian.mid(2) << "1" << utf16;
    QTest::newRow("one NUL in a text")
        << QByteArray("10 a\n20 b\0" "30 c\n", 15) << "10 a\n20 b" << "the 5 bytes after it";
    QTest::newRow("large rest")
        << QByteArray("10 a\n") + '\0' + QByteArray(300000, 'x') << "10 a\n" << "the 300000 bytes";
  }

  void nulWarnsAsTheCommandLine() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QFETCH(QString, mentions);
    const QString path = OpenNew(QStringLiteral("p.kvb"), bytes);
    // The editor shows the text up to the NUL.
    QCOMPARE(memo()->toPlainText(), shown);
    const CliRun cli = ConvertWithCli(path);
    QVERIFY2(cli.warnings.contains(mentions), qPrintable(cli.warnings));
    QCOMPARE(ClickConvert(), QStringList{kConfirm});
    QCOMPARE(ReadBytes(InDir(QStringLiteral("p.s"))), cli.output);
    QCOMPARE(edit1()->text(), kInvalid);
    // Each warning of the command line is in the tool tip, the NUL's too.
    const QString tip = edit1()->toolTip();
    for (QString warning : cli.warnings.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      warning.replace(QRegularExpression(QStringLiteral("^.*:(\\d+): warning: ")),
                      QStringLiteral("line \\1: "));
      QVERIFY2(tip.split(QLatin1Char('\n')).contains(warning), qPrintable(tip + " / " + warning));
    }
    QVERIFY(tip.contains(QStringLiteral("NUL byte")));
  }
};

QTEST_MAIN(WindowLookTest)
#include "window_look_test.moc"
