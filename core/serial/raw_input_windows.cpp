// The terminal's keys one by one on Windows: the console without line
// editing, echo or Ctrl-C handling (Ctrl-C is a key for the target, as in
// a raw POSIX terminal), put back at the end.
#include <io.h>
#include <windows.h>

#include "serial/monitor.h"

namespace tamso {

struct RawInput::Saved {
  HANDLE console = nullptr;
  DWORD mode = 0;
};

RawInput::RawInput(int fd) : fd_(fd) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  DWORD mode = 0;
  if (!::GetConsoleMode(handle, &mode)) return;  // no console: nothing to set
  saved_ = std::make_unique<Saved>();
  saved_->console = handle;
  saved_->mode = mode;
  ::SetConsoleMode(handle, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT));
}

RawInput::~RawInput() {
  if (saved_) ::SetConsoleMode(saved_->console, saved_->mode);
}

}  // namespace tamso
