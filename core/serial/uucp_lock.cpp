#include "serial/uucp_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "files/exit_cleanup.h"
#include "serial/serial_port.h"

namespace tamso {
namespace {

constexpr const char* kDefaultLockDirectory = "/run/lock";

// The owner's pid from a lock file's text: blanks, digits, a newline.
std::optional<pid_t> ReadOwner(const std::string& lockPath) {
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char text[32] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool IsAlive(pid_t pid) {
  // EPERM: it lives, under another user.
  return pid != ::getpid() && (::kill(pid, 0) == 0 || errno != ESRCH);
}

}  // namespace

std::string UucpLockDirectory() {
  const char* chosen = std::getenv("TAMSO_LOCK_DIR");
  return chosen && *chosen ? chosen : kDefaultLockDirectory;
}

std::string UucpLockName(const std::string& device) {
  char resolved[PATH_MAX];
  const std::string real = ::realpath(device.c_str(), resolved) ? resolved : device;
  const auto slash = real.rfind('/');
  return "LCK.." + (slash == std::string::npos ? real : real.substr(slash + 1));
}

UucpLock::UucpLock(const std::string& device) {
  const std::string lockPath = UucpLockDirectory() + "/" + UucpLockName(device);
  // Twice at most: a stale file removed, then our own made.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ClearStale(lockPath, device)) return;
    if (Create(lockPath)) return;
  }
}

UucpLock::~UucpLock() {
  if (held_.empty()) return;
  const ExitSignalsHeld held;
  DropRegistration(cleanupSlot_);
  ::unlink(held_.c_str());
}

bool UucpLock::ClearStale(const std::string& lockPath, const std::string& device) const {
  if (::access(lockPath.c_str(), F_OK) != 0) return true;
  const auto owner = ReadOwner(lockPath);
  if (!owner) {
    throw SerialError(device, "in use by another program (lock file " + lockPath +
                                  ", which names no process)");
  }
  if (IsAlive(*owner)) {
    throw SerialError(device, "in use by another program (process " + std::to_string(*owner) +
                                  ", lock file " + lockPath + ")");
  }
  // Stale. Where it cannot be removed, go on as without a lock directory.
  return ::unlink(lockPath.c_str()) == 0 || errno == ENOENT;
}

bool UucpLock::Create(const std::string& lockPath) {
  // Made and registered in one step: a signal in between would leave it.
  const ExitSignalsHeld held;
  const int fd = ::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno != EEXIST;  // EEXIST: another program was quicker; look again
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
  const bool written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
  ::close(fd);
  if (!written) {
    ::unlink(lockPath.c_str());
    return true;  // a full disk, say: go on without a lock file
  }
  held_ = lockPath;
  cleanupSlot_ = RegisterTemporary(AT_FDCWD, held_);
  return true;
}

}  // namespace tamso
