// What must be undone when the process is ended from outside (a signal on
// POSIX, a console event on Windows): temporaries to remove. This is the
// part every platform has; files/exit_signals.h adds POSIX's terminals and
// signal handling.
#pragma once

#include <string_view>

namespace tamso {

// Installs the handler that undoes what is registered and then ends the
// process as it would have ended without it. Call on the main thread,
// before other threads exist. Calling again does nothing.
void InstallExitCleanup();

// Blocks or unblocks the exit signals on the calling thread for good: a
// thread started while they are blocked never takes them. On Windows these
// do nothing: a console event comes on a thread the system starts for it.
void BlockExitSignals();
void UnblockExitSignals();

// Holds off the exit handler on the calling thread while it lives, so that
// a change of several steps to what is registered is never seen half
// made; threads started meanwhile never take the exit signals.
class ExitSignalsHeld {
 public:
  ExitSignalsHeld();
  ~ExitSignalsHeld();
  ExitSignalsHeld(const ExitSignalsHeld&) = delete;
  ExitSignalsHeld& operator=(const ExitSignalsHeld&) = delete;

 private:
  // What the platform puts back at the end (a signal mask on POSIX).
  alignas(8) unsigned char previous_[128];
};

// A registration: undone on the way out until it is dropped. -1 when the
// table is full or the name too long (then nothing is undone for it).
using CleanupSlot = int;

// A file `name` in the directory `directory` (a descriptor, or AT_FDCWD;
// on Windows `name` is the whole path and `directory` unused) to remove.
// Call with the exit signals held, in the same step that creates the file.
CleanupSlot RegisterTemporary(int directory, std::string_view name);
// Forgets a registration; `slot` becomes -1.
void DropRegistration(CleanupSlot& slot);

}  // namespace tamso
