// A stop asked from outside the program (an exit signal on POSIX; Ctrl-C,
// Ctrl-Break or a closed console on Windows; the page's stop, in
// exit_stop_web.cpp), held back so that a long job
// (a sending) can stop between two steps of its own, put back what it
// changed and say how far it got. Each platform's waits end at once when
// the stop comes: files/exit_signals.h for POSIX, files/exit_stop_windows.h.
#pragma once

namespace tamso {

// While one exists, a stop does not end the process: it is recorded, for
// the owner to stop at a point of its choosing (and then call EndBySignal).
class DeferredExitSignals {
 public:
  DeferredExitSignals();
  // Puts back what was found; a stop recorded by then ends the process
  // (EndBySignal), so none is lost after the owner's last look.
  ~DeferredExitSignals();
  DeferredExitSignals(const DeferredExitSignals&) = delete;
  DeferredExitSignals& operator=(const DeferredExitSignals&) = delete;

  // The signal that asked for a stop (SIGINT for Ctrl-C), 0 while none has.
  int Received() const;

  // What the platform keeps (signal masks on POSIX), for its waits.
  const void* platformState() const { return state_; }
  void* platformState() { return state_; }

 private:
  alignas(8) unsigned char state_[256];
};

// Undoes what is registered and ends the process by `signal` as it would
// have ended without the deferral.
[[noreturn]] void EndBySignal(int signal);

// "INT" for SIGINT, as messages say "stopped by SIGINT".
const char* ExitSignalName(int signal);

}  // namespace tamso
