// The terminal's width on POSIX: TIOCGWINSZ, read again after SIGWINCH.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "progress_bar.h"

namespace tamso::cli {
namespace {

constexpr std::size_t kColumnsUnknown = 80;

// Set by the signal handler and cleared by Columns, so the width is read again only after a
// SIGWINCH.
volatile sig_atomic_t resized = 0;

extern "C" void NoteResize(int) { resized = 1; }

std::size_t ReadColumns() {
  winsize size{};
  // A failed ioctl, as when stderr is not a terminal, or a zero column count yields the 80-column
  // fallback.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kColumnsUnknown;
  return size.ws_col;
}

}  // namespace

struct TerminalWidth::Watch {
  struct sigaction previous {};
};

TerminalWidth::TerminalWidth() : watch_(std::make_unique<Watch>()), columns_(ReadColumns()) {
  struct sigaction action {};
  action.sa_handler = NoteResize;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // a drain goes on across a resize
  ::sigaction(SIGWINCH, &action, &watch_->previous);
}

TerminalWidth::~TerminalWidth() { ::sigaction(SIGWINCH, &watch_->previous, nullptr); }

std::size_t TerminalWidth::Columns() {
  // The flag is cleared before reading, so a resize that arrives during ReadColumns sets it again
  // and is read on the next call.
  if (resized != 0) {
    resized = 0;
    columns_ = ReadColumns();
  }
  return columns_;
}

}  // namespace tamso::cli
