// The editor's colours, all from one place: its text and background from
// the window's palette (black on white where the palette's own pair does
// not contrast), and the marks' colours picked for how light that
// background is, each made to stand out from what it is drawn on.
#pragma once

#include <QColor>

class QPalette;

struct EditorColours {
  QColor text;
  QColor background;
  // Text colours of the marks.
  QColor number;
  QColor literal;
  QColor comment;
  QColor skipped;
  // Tints behind marked text, and wavy underlines.
  QColor cutBackground;
  QColor cutUnderline;
  QColor unwritableUnderline;
  QColor standInBackground;
};

// The least contrast between any text colour and what it is drawn on.
inline constexpr double kLeastContrast = 4.5;

// The contrast ratio of two colours as WCAG 2 defines it: 1 to 21.
double ContrastRatio(const QColor& a, const QColor& b);

EditorColours EditorColoursFor(const QPalette& palette);

// The background of a field that warns: the palette's base, tinted amber
// as far as its text keeps the least contrast on it.
QColor NoticeBackground(const QPalette& palette);
