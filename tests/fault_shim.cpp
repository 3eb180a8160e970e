/* Loaded with LD_PRELOAD into tamso-convert by the fault tests, to give it
 * a file system that it cannot otherwise be put on:
 *   TAMSO_SHIM_NO_TMPFILE=1   opening with O_TMPFILE fails with EOPNOTSUPP,
 *                             as on a file system without unnamed files;
 *   TAMSO_SHIM_FSYNC_FAILS=1, TAMSO_SHIM_FDATASYNC_FAILS=1
 *                             fsync or fdatasync fails with EIO, as on a
 *                             disk that reports a write error late;
 *   TAMSO_SHIM_STOP_WRITING=1 the process stops itself (SIGSTOP) after its
 *                             first write to a regular file, so that a test
 *                             finds it part way through its output. */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Function>
Function* Next(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

int Enabled(const char* name) {
  const char* value = getenv(name);
  return value && strcmp(value, "1") == 0;
}

int RefusesUnnamedFile(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE || !Enabled("TAMSO_SHIM_NO_TMPFILE")) return 0;
  errno = EOPNOTSUPP;
  return 1;
}

mode_t ModeArgument(int flags, va_list arguments) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(arguments, unsigned))
             : 0;
}

}  // namespace

extern "C" {

#define FORWARD_OPEN(name)                                                    \
  int name(const char* path, int flags, ...) {                                \
    va_list arguments;                                                        \
    va_start(arguments, flags);                                               \
    const mode_t mode = ModeArgument(flags, arguments);                       \
    va_end(arguments);                                                        \
    if (RefusesUnnamedFile(flags)) return -1;                                 \
    auto* next = Next<int(const char*, int, ...)>(#name);                      \
    return next(path, flags, mode);                                           \
  }
FORWARD_OPEN(open)
FORWARD_OPEN(open64)

#define FORWARD_OPENAT(name)                                                  \
  int name(int directory, const char* path, int flags, ...) {                 \
    va_list arguments;                                                        \
    va_start(arguments, flags);                                               \
    const mode_t mode = ModeArgument(flags, arguments);                       \
    va_end(arguments);                                                        \
    if (RefusesUnnamedFile(flags)) return -1;                                 \
    auto* next = Next<int(int, const char*, int, ...)>(#name);                 \
    return next(directory, path, flags, mode);                                \
  }
FORWARD_OPENAT(openat)
FORWARD_OPENAT(openat64)

#define FAILING_SYNC(name, variable)                                          \
  int name(int fd) {                                                          \
    if (Enabled(variable)) {                                                    \
      errno = EIO;                                                            \
      return -1;                                                              \
    }                                                                         \
    auto* next = Next<int(int)>(#name);                                       \
    return next(fd);                                                          \
  }
FAILING_SYNC(fsync, "TAMSO_SHIM_FSYNC_FAILS")
FAILING_SYNC(fdatasync, "TAMSO_SHIM_FDATASYNC_FAILS")

ssize_t write(int fd, const void* bytes, size_t count) {
  static std::atomic<bool> stopped{false};
  const ssize_t wrote = Next<ssize_t(int, const void*, size_t)>("write")(fd, bytes, count);
  struct stat info {};
  if (wrote > 0 && fd > 2 && !stopped && Enabled("TAMSO_SHIM_STOP_WRITING") && fstat(fd, &info) == 0 &&
      S_ISREG(info.st_mode) && !stopped.exchange(true)) {
    const int saved = errno;
    raise(SIGSTOP);
    errno = saved;
  }
  return wrote;
}

}  // extern "C"
