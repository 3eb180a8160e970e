/*
 * Builds and redraws a one-line send progress display on standard error. ProgressLine picks the
 * fullest wording that fits the terminal, with a bar of 24 down to 8 cells while room remains.
 * Show redraws at most every 100 ms unless the width, the pause state or completion changed, and
 * estimates the time left from the pace seen so far or, in the first second, from the baud rate
 * and delays. Finish ends the line, and the destructor calls it.
 */
#include "progress_bar.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

namespace tamso::cli {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr std::size_t kWidestBar = 24;
constexpr std::size_t kNarrowestBar = 8;
std::string Bar(std::size_t width, std::size_t sent, std::size_t total) {
  // A total of 0 counts as 1; e.g. width 10 with 150 of 600 bytes gives 2 filled cells, by integer
  // division.
  const std::size_t filled = width * sent / std::max<std::size_t>(total, 1);
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
}

// The words, from the most to the least said.
std::array<std::string, 4> Wordings(const SendProgress& progress, const std::string& timeLeft) {
  // Same clamp as the bar; 150 of 600 bytes reads 25%.
  const std::string percent =
      std::to_string(100 * progress.bytesSent / std::max<std::size_t>(progress.bytesTotal, 1)) + "%";
  const std::string records =
      std::to_string(progress.linesSent) + "/" + std::to_string(progress.linesTotal) + " records, ";
  const std::string bytes =
      std::to_string(progress.bytesSent) + "/" + std::to_string(progress.bytesTotal) + " bytes, ";
  const std::string state = progress.paused ? "paused by the target (XOFF)" : timeLeft + " left";
  const std::string shortState = progress.paused ? "paused (XOFF)" : timeLeft + " left";
  return {records + bytes + percent + ", " + state, records + percent + ", " + shortState,
          percent + ", " + (progress.paused ? "paused" : timeLeft), percent};
}

}  // namespace

// Hours appear only from 3600 s: 3723 s gives 1:02:03, and 75 s gives 1:15.
std::string Duration(long seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
  }
  return text;
}

std::string ProgressLine(const SendProgress& progress, const std::string& timeLeft,
                         std::size_t columns) {
  // The last column stays free so the terminal does not wrap; a width of 0 or 1 still gives room
  // 1.
  const std::size_t room = columns > 1 ? columns - 1 : 1;
  const auto wordings = Wordings(progress, timeLeft);
  const std::string& words = wordings.front();
  for (std::size_t bar = kWidestBar; bar >= kNarrowestBar; --bar) {
    // The 3 covers the two brackets and the space; e.g. with room 79, 40 characters of words fit
    // the widest bar (24+3+40=67).
    if (bar + 3 + words.size() <= room) return Bar(bar, progress.bytesSent, progress.bytesTotal) + words;
  }
  // With no bar fitting, the first wording short enough wins; the bare percentage is cut to the
  // room as a last resort.
  for (const std::string& shorter : wordings) {
    if (shorter.size() <= room) return shorter;
  }
  return wordings.back().substr(0, room);
}

ProgressBar::ProgressBar(bool enabled, const SerialSettings& serial, const Pacing& pacing)
    : enabled_(enabled), serial_(serial), pacing_(pacing) {
  if (enabled_) width_ = std::make_unique<TerminalWidth>();
}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Show(const SendProgress& progress) {
  if (!enabled_) return;
  const auto now = Clock::now();
  // The final update is always drawn, past the throttle below.
  const bool finished = progress.linesSent == progress.linesTotal;
  const std::size_t columns = width_->Columns();
  if (drawn_ && !finished && columns == drawnColumns_ && progress.paused == shownPaused_ &&
      now - lastDrawn_ < kRedrawEvery) {
    return;
  }
  drawnColumns_ = columns;
  lastDrawn_ = now;
  shownPaused_ = progress.paused;
  drawn_ = true;
  // Back to the line's start, the new text, and the old text's rest cleared.
  Write("\r" + ProgressLine(progress, TimeLeft(progress, now), columns) + "\033[K");
}

void ProgressBar::Finish() {
  // A newline only when something was drawn, so a disabled or undrawn bar adds no blank line.
  if (drawn_) Write("\n");
  drawn_ = false;
}

// From the pace so far once there is one, else from the settings.
std::string ProgressBar::TimeLeft(const SendProgress& progress, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  const auto bytesLeft = static_cast<double>(progress.bytesTotal - progress.bytesSent);
  double seconds = 0;
  // The observed pace is trusted only after a full second and some bytes sent.
  if (progress.bytesSent > 0 && elapsed >= 1.0) {
    seconds = bytesLeft * elapsed / static_cast<double>(progress.bytesSent);
  } else {
    // Ten bits per byte (start, 8 data, stop); at 9600 baud that is about 1.04 ms a byte, plus any
    // character delay.
    const double perByte = 10.0 / serial_.baud + std::chrono::duration<double>(pacing_.charDelay).count();
    seconds = bytesLeft * perByte + static_cast<double>(progress.linesTotal - progress.linesSent) *
                                        std::chrono::duration<double>(pacing_.lineDelay).count();
  }
  // Adding 0.5 before truncating rounds to the nearest second.
  return Duration(static_cast<long>(seconds + 0.5));
}

void ProgressBar::Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Flushed at once so each redraw shows without waiting for more output.
  std::fflush(stderr);
}

}  // namespace tamso::cli
