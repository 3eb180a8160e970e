// The exit cleanup as POSIX has it: one handler for SIGINT, SIGTERM, SIGHUP
// and SIGQUIT undoes what is registered (temporaries, and terminals to put
// back) and then ends the process by the same signal, so its parent sees
// how it ended.
#pragma once

#include <signal.h>
#include <termios.h>

#include <array>

#include "files/exit_cleanup.h"
#include "files/exit_stop.h"

namespace tamso {

// The signals that end a run and are cleaned up after.
inline constexpr std::array<int, 4> kExitSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// InstallExitCleanup installs the handler for each exit signal that is not
// ignored now (one that is, as under nohup, stays ignored); the handler does
// its work on the installing thread (a signal another thread takes is
// passed on to it).


// A terminal to put back to `saved` (and out of exclusive mode, when
// `exclusive`).
CleanupSlot RegisterTerminal(int fd, const termios& saved, bool exclusive);

// The signal mask to wait with while a stop is deferred: the one found, so
// that the exit signals get through and end the wait at once.
const sigset_t& WaitMask(const DeferredExitSignals& stop);

}  // namespace tamso
