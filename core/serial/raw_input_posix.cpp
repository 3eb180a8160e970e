// The terminal's keys one by one on POSIX: termios in raw mode, the output
// flags kept so that what is shown keeps its line ends.
#include <termios.h>

#include "files/exit_signals.h"
#include "serial/monitor.h"

namespace tamso {

struct RawInput::Saved {
  termios original{};
  CleanupSlot cleanupSlot = -1;
};

RawInput::RawInput(int fd) : fd_(fd) {
  termios settings{};
  if (::tcgetattr(fd_, &settings) != 0) return;  // no terminal: nothing to set
  saved_ = std::make_unique<Saved>();
  saved_->original = settings;
  ::cfmakeraw(&settings);
  settings.c_oflag = saved_->original.c_oflag;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  const ExitSignalsHeld held;
  saved_->cleanupSlot = RegisterTerminal(fd_, saved_->original, false);
  ::tcsetattr(fd_, TCSAFLUSH, &settings);
}

RawInput::~RawInput() {
  if (!saved_) return;
  const ExitSignalsHeld held;
  ::tcsetattr(fd_, TCSAFLUSH, &saved_->original);
  DropRegistration(saved_->cleanupSlot);
}

}  // namespace tamso
