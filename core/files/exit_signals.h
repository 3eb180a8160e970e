// The exit cleanup as POSIX has it: one handler for SIGINT, SIGTERM, SIGHUP
// and SIGQUIT undoes what is registered (temporaries, and terminals to put
// back) and then ends the process by the same signal, so its parent sees
// how it ended.
#pragma once

#include <signal.h>
#include <termios.h>

#include <array>

#include "files/exit_cleanup.h"

namespace tamso {

// The signals that end a run and are cleaned up after.
inline constexpr std::array<int, 4> kExitSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// InstallExitCleanup installs the handler for each exit signal that is not
// ignored now (one that is, as under nohup, stays ignored); the handler does
// its work on the installing thread (a signal another thread takes is
// passed on to it).

// Undoes what is registered and ends the process by `signal` as its
// handler would: the disposition found at installation is put back, the
// signal unblocked and raised.
[[noreturn]] void EndBySignal(int signal);

// A terminal to put back to `saved` (and out of exclusive mode, when
// `exclusive`).
CleanupSlot RegisterTerminal(int fd, const termios& saved, bool exclusive);

// While one exists, an exit signal does not end the process: it is
// recorded, for the owner to stop at a point of its choosing (and then
// call EndBySignal). The signals are blocked on this thread but inside
// waits that use WaitMask(), which they end at once.
class DeferredExitSignals {
 public:
  DeferredExitSignals();
  // Puts back the signal mask found; a signal recorded by then ends the
  // process (EndBySignal), so none is lost after the owner's last look.
  ~DeferredExitSignals();
  DeferredExitSignals(const DeferredExitSignals&) = delete;
  DeferredExitSignals& operator=(const DeferredExitSignals&) = delete;

  // The signal that asked for a stop, 0 while none has.
  int Received() const;
  // The mask to wait with: the one found, so the signals get through.
  const sigset_t& WaitMask() const { return waitMask_; }

 private:
  sigset_t found_{};
  sigset_t waitMask_{};
};

}  // namespace tamso
