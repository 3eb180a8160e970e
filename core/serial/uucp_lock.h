// The lock file that terminal programs (minicom, picocom, cu) agree on, so
// that two of them do not share a serial line: LCK..NAME in the lock
// directory, holding the owner's process id in ASCII.
#pragma once

#include <sys/types.h>

#include <string>

namespace tamso {

// The lock directory: $TAMSO_LOCK_DIR when set (for tests), else /run/lock.
std::string UucpLockDirectory();

// Holds the lock on a device while it exists; removes its file on
// destruction and when an interrupt ends the process. Throws SerialError
// when a living process holds the lock. A stale lock (its process gone) is
// removed. Where the directory is missing or not writable, no lock file is
// made (as picocom does), but one that is there is still honoured.
class UucpLock {
 public:
  explicit UucpLock(const std::string& device);
  UucpLock(const UucpLock&) = delete;
  UucpLock& operator=(const UucpLock&) = delete;
  ~UucpLock();

  // The lock file's path; empty when none is held.
  const std::string& path() const { return held_; }

 private:
  // Refuses a living owner, removes a stale file; false while a file stays.
  bool ClearStale(const std::string& lockPath, const std::string& device) const;
  bool Create(const std::string& lockPath);

  std::string held_;
  int cleanupSlot_ = -1;  // in the exit cleanup: removed on a fatal signal
};

// The file name of the lock for `device`: "LCK.." and the device's own name,
// links followed (/dev/serial/by-id/... locks the ttyUSB0 it points to).
std::string UucpLockName(const std::string& device);

}  // namespace tamso
