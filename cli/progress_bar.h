// tamso-send's progress bar: one line on standard error, redrawn in place,
// fitted to the terminal's width (again after the window is resized).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "serial/serial_port.h"
#include "serial/serial_sender.h"

namespace tamso::cli {

// The bar's text for `columns` columns: never longer than one less, so the
// terminal does not wrap it. The bar narrows first, then goes; then the
// words shorten.
std::string ProgressLine(const SendProgress& progress, const std::string& timeLeft,
                         std::size_t columns);

// "0:05", "12:34", "1:02:03".
std::string Duration(long seconds);

// The width of the terminal behind standard error, read again after the
// window was resized (each platform has its own, terminal_width_*.cpp).
class TerminalWidth {
 public:
  TerminalWidth();
  ~TerminalWidth();
  TerminalWidth(const TerminalWidth&) = delete;
  TerminalWidth& operator=(const TerminalWidth&) = delete;

  std::size_t Columns();

 private:
  struct Watch;  // how the platform learns of a resize
  std::unique_ptr<Watch> watch_;
  std::size_t columns_ = 0;
};

class ProgressBar {
 public:
  // Draws only when `enabled` (standard error is a terminal, not -q).
  ProgressBar(bool enabled, const SerialSettings& serial, const Pacing& pacing);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Show(const SendProgress& progress);
  // Ends the bar's line, so that what follows starts on a line of its own.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;

  std::string TimeLeft(const SendProgress& progress, Clock::time_point now) const;
  static void Write(const std::string& text);

  bool enabled_;
  SerialSettings serial_;
  Pacing pacing_;
  std::unique_ptr<TerminalWidth> width_;  // while enabled
  std::size_t drawnColumns_ = 0;
  Clock::time_point started_ = Clock::now();
  Clock::time_point lastDrawn_{};
  bool drawn_ = false;
  bool shownPaused_ = false;
};

}  // namespace tamso::cli
