#include "editor_colours.h"

#include <QPalette>
#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace {

double Linear(int channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& colour) {
  const QColor rgb = colour.toRgb();
  return 0.2126 * Linear(rgb.red()) + 0.7152 * Linear(rgb.green()) + 0.0722 * Linear(rgb.blue());
}

// Above this luminance black text contrasts more than white.
constexpr double kMidLuminance = 0.179;

QColor Mix(const QColor& from, const QColor& to, double share) {
  const auto channel = [share](int a, int b) {
    return static_cast<int>(std::lround(a + (b - a) * share));
  };
  const QColor f = from.toRgb();
  const QColor t = to.toRgb();
  return QColor(channel(f.red(), t.red()), channel(f.green(), t.green()), channel(f.blue(), t.blue()));
}

// `wanted`, moved toward black on a light background or white on a dark
// one just far enough to keep the least contrast with each of `grounds`.
QColor Legible(const QColor& wanted, bool lightGround, std::initializer_list<QColor> grounds) {
  const QColor away = lightGround ? QColor(Qt::black) : QColor(Qt::white);
  // A little more than the least, so that rounding never goes under it.
  const auto legible = [&grounds](const QColor& colour) {
    return std::all_of(grounds.begin(), grounds.end(), [&colour](const QColor& ground) {
      return ContrastRatio(colour, ground) >= kLeastContrast + 0.05;
    });
  };
  for (int step = 0; step <= 20; ++step) {
    const QColor colour = Mix(wanted, away, step / 20.0);
    if (legible(colour)) return colour;
  }
  return away;
}

// The marks' hues, as they would be drawn on white and on black.
struct Hues {
  QColor number, literal, comment, skipped, cut, unwritable, standIn;
};

// A tint of `hue` over `ground`, light enough for `text` to keep the least
// contrast on it.
QColor Tint(const QColor& ground, const QColor& hue, double share, const QColor& text) {
  for (; share > 0.01; share *= 0.8) {
    const QColor tint = Mix(ground, hue, share);
    if (ContrastRatio(text, tint) >= kLeastContrast + 0.05) return tint;
  }
  return ground;
}

Hues HuesFor(bool lightGround) {
  if (lightGround) {
    return {QColor(0x1a, 0x4f, 0xb0), QColor(0x06, 0x7d, 0x17), QColor(0x80, 0x62, 0x2e),
            QColor(0x76, 0x76, 0x76), QColor(0xff, 0x00, 0x00), QColor(0xe0, 0x00, 0x00),
            QColor(0x40, 0x40, 0xc0)};
  }
  return {QColor(0x80, 0xb4, 0xff), QColor(0x7c, 0xd6, 0x8a), QColor(0xd8, 0xba, 0x80),
          QColor(0xa8, 0xa8, 0xa8), QColor(0xff, 0x30, 0x30), QColor(0xff, 0x70, 0x70),
          QColor(0x70, 0x70, 0xff)};
}

}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

EditorColours EditorColoursFor(const QPalette& palette) {
  EditorColours colours;
  colours.text = palette.color(QPalette::Active, QPalette::Text);
  colours.background = palette.color(QPalette::Active, QPalette::Base);
  if (ContrastRatio(colours.text, colours.background) < kLeastContrast) {
    colours.text = Qt::black;
    colours.background = Qt::white;
  }
  const bool light = Luminance(colours.background) > kMidLuminance;
  const Hues hues = HuesFor(light);
  const QColor& ground = colours.background;
  const double share = light ? 0.14 : 0.28;
  colours.cutBackground = Tint(ground, hues.cut, share, colours.text);
  colours.standInBackground = Tint(ground, hues.standIn, share, colours.text);
  // Marked text may lie on either tint: a cut literal, a separator in one.
  const auto text = [&](const QColor& hue) {
    return Legible(hue, light, {ground, colours.cutBackground, colours.standInBackground});
  };
  colours.number = text(hues.number);
  colours.literal = text(hues.literal);
  colours.comment = text(hues.comment);
  colours.skipped = text(hues.skipped);
  colours.cutUnderline = Legible(hues.cut, light, {colours.cutBackground});
  colours.unwritableUnderline = Legible(hues.unwritable, light, {ground, colours.cutBackground});
  return colours;
}

QColor NoticeBackground(const QPalette& palette) {
  const QColor ground = palette.color(QPalette::Active, QPalette::Base);
  const bool light = Luminance(ground) > kMidLuminance;
  return Tint(ground, QColor(0xff, 0xb0, 0x00), light ? 0.35 : 0.3,
              palette.color(QPalette::Active, QPalette::Text));
}
