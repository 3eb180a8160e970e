// The editor's colours in a light and a dark palette: every mark, the text
// and the underlines contrast with what they are drawn on, read from the
// real editor as it shows a file.
#include <QPalette>
#include <QScopeGuard>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QTextLayout>
#include <cmath>

#include "program_highlighter.h"
#include "window_fixture.h"

namespace window_testing {
namespace {

// WCAG 2's relative luminance and contrast ratio, worked out here again so
// that the window's own arithmetic is checked, not reused.
double RelativeLuminance(const QColor& colour) {
  const auto linear = [](int channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const QColor c = colour.toRgb();
  return 0.2126 * linear(c.red()) + 0.7152 * linear(c.green()) + 0.0722 * linear(c.blue());
}

double Contrast(const QColor& a, const QColor& b) {
  const double la = RelativeLuminance(a);
  const double lb = RelativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A dark desktop: the "darker" scheme of a Qt settings tool, Fusion style.
QPalette DarkPalette() {
  QPalette palette;
  const QColor window(0x42, 0x42, 0x42);
  const QColor text(0xf0, 0xf0, 0xf0);
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, QColor(0x3d, 0x3d, 0x3d));
  palette.setColor(QPalette::AlternateBase, window);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, window);
  palette.setColor(QPalette::ButtonText, text);
  palette.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::ToolTipBase, window);
  palette.setColor(QPalette::ToolTipText, text);
  return palette;
}

// A palette whose own text does not contrast with its base.
QPalette ClashingPalette() {
  QPalette palette = DarkPalette();
  palette.setColor(QPalette::Text, Qt::black);
  return palette;
}

// Every kind of mark: number, literal, comment, a skipped line, a cut
// line, a line separator inside a literal.
const QByteArray kSample =
    "' what the editor shows before \"convert\"\n"
    "10 print \"Hello, world\" ' a number, a literal, a comment\n"
    "20 a$ = \"it's\" : b = 2\n"
    "this line has no number: skipped\n"
    "30 print \"one\xe2\x80\xa8two\" ' a line separator, a character of the text\n"
    "40 print \"" + QByteArray(280, '7') + "\"\n"
    "50 end\n";

}  // namespace

class WindowColoursTest : public WindowFixture {
  Q_OBJECT

 private slots:
  void everyMarkContrasts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<bool>("followsPalette");  // else black on white
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QTest::newRow("light") << "light" << fusion->standardPalette() << true;
    QTest::newRow("dark") << "dark" << DarkPalette() << true;
    QTest::newRow("dark with black text") << "clashing" << ClashingPalette() << false;
  }

  void everyMarkContrasts() {
    QFETCH(QString, name);
    QFETCH(QPalette, palette);
    QFETCH(bool, followsPalette);
    const QPalette before = QApplication::palette();
    QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"));
    QApplication::setStyle(style);
    const auto restore = qScopeGuard([&before] { QApplication::setPalette(before); });
    // The desktop changes its palette while the window is up.
    QApplication::setPalette(palette);
    QVERIFY(Open(MakeFile("marks.kvb", kSample)));

    const QPalette editor = memo()->palette();
    const QColor text = editor.color(QPalette::Text);
    const QColor base = editor.color(QPalette::Base);
    if (followsPalette) {
      QCOMPARE(text, palette.color(QPalette::Text));
      QCOMPARE(base, palette.color(QPalette::Base));
    } else {
      QCOMPARE(text, QColor(Qt::black));
      QCOMPARE(base, QColor(Qt::white));
    }
    QVERIFY2(Contrast(text, base) >= 4.5, qPrintable(QString::number(Contrast(text, base))));

    // What the editor draws its background with is that base.
    memo()->viewport()->repaint();
    const QImage shown = memo()->viewport()->grab().toImage();
    QCOMPARE(shown.pixelColor(shown.width() - 3, shown.height() - 3), base);

    // Every range of every line: its text colour on its background, and
    // a wavy underline on that background.
    int foregrounds = 0;
    int backgrounds = 0;
    int underlines = 0;
    double least = 21;
    QStringList report;
    const auto check = [&](const QColor& ink, const QColor& ground, const QString& what) {
      QVERIFY2(Contrast(ink, ground) >= 4.5, qPrintable(what + ": " + ink.name() + " on " + ground.name()));
      const double ratio = Contrast(ink, ground);
      least = std::min(least, ratio);
      const QString line = QStringLiteral("%1 on %2: %3:1").arg(ink.name(), ground.name())
                               .arg(ratio, 0, 'f', 2);
      if (!report.contains(line)) report << line;
    };
    for (QTextBlock block = memo()->document()->begin(); block.isValid(); block = block.next()) {
      for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
        const QTextCharFormat& format = range.format;
        QVERIFY(!format.fontItalic());
        const bool ownInk = format.hasProperty(QTextFormat::ForegroundBrush);
        const bool ownGround = format.hasProperty(QTextFormat::BackgroundBrush);
        foregrounds += ownInk;
        backgrounds += ownGround;
        const QColor ink = ownInk ? format.foreground().color() : text;
        const QColor ground = ownGround ? format.background().color() : base;
        check(ink, ground, QStringLiteral("line %1 text").arg(block.blockNumber() + 1));
        if (format.underlineStyle() == QTextCharFormat::WaveUnderline) {
          ++underlines;
          check(format.underlineColor(), ground,
                QStringLiteral("line %1 underline").arg(block.blockNumber() + 1));
        }
      }
    }
    // A character "convert" refuses: its underline on the editor's base.
    const auto* highlighter = memo()->document()->findChild<ProgramHighlighter*>();
    QVERIFY(highlighter);
    check(highlighter->markFormat(ProgramHighlighter::Mark::Unwritable).underlineColor(), base,
          QStringLiteral("unwritable underline"));
    // The sample holds every mark: number, literal, comment and skipped
    // text, the cut and the separator's tints, the cut's underline.
    QVERIFY2(foregrounds >= 8 && backgrounds >= 2 && underlines >= 1, qPrintable(report.join('\n')));
    QVERIFY2(least >= 4.5, qPrintable(report.join('\n')));
    qInfo("%s palette: least contrast %.2f:1 (text %s on %s, %.2f:1); each colour on its ground: %s",
          qPrintable(name), least, qPrintable(text.name()), qPrintable(base.name()),
          Contrast(text, base), qPrintable(report.join(QStringLiteral("; "))));

    // For the README: what the window looks like in this palette.
    if (const QByteArray shots = qgetenv("TAMSO_SCREENSHOTS"); !shots.isEmpty()) {
      memo()->moveCursor(QTextCursor::Start);
      form->grab().save(QString::fromLocal8Bit(shots) + "/window-" + name + ".png");
    }
  }
};

}  // namespace window_testing

QTEST_MAIN(window_testing::WindowColoursTest)
#include "window_colours_test.moc"
