// Shift-JIS: the codes a file uses for characters with two codes, and text
// typed in each kind of file.
#include <QTest>
#include <QRandomGenerator>

#include "convert/source.h"
#include "source_text.h"
#include "window_fixture.h"

namespace window_testing {

class WindowShiftJisTest : public WindowFixture {
  Q_OBJECT

 private slots:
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
    QRandomGenerator random(20261216);
    QPlainTextEdit editor;
    int seen[3] = {};
    for (int round = 0; round < 600; ++round) {
      const QList<QByteArray>& pieces = round % 3 == 0 ? shiftJis : round % 3 == 1 ? utf8 : latin1;
      QByteArray bytes;
      for (int n = random.bounded(1, 40); n > 0; --n)
        bytes += pieces[random.bounded(static_cast<int>(pieces.size()))];
      const std::string source = bytes.toStdString();
      const tamso::DecodedText decoded = tamso::DecodeSourceText(source);
      ++seen[static_cast<int>(decoded.encoding)];
      editor.setPlainText(decoded.text);
      std::string converted;
      QCOMPARE(tamso::EncodeText(EditorLines(*editor.document()), decoded.encoding, converted,
                                 decoded.forms.get()),
               qsizetype(-1));
      QVERIFY2(tamso::SplitSourceText(converted) == tamso::SplitSourceText(source),
               bytes.toHex().constData());
    }
    // Every encoding was met.
    for (const int count : seen) QVERIFY(count > 0);
  }
};

}  // namespace window_testing

QTEST_MAIN(window_testing::WindowShiftJisTest)
#include "window_shift_jis_test.moc"
