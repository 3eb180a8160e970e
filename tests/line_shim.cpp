/* Loaded with LD_PRELOAD into tamso-send by the modem line tests, to see
 * what it does to a port's lines, which a pseudo-terminal does not have:
 *   TAMSO_LINE_SHIM_LOG=FILE  appends a line to FILE for each change of a
 *                             modem line (TIOCMBIS, TIOCMBIC, TIOCMSET), each
 *                             tcsetattr (with whether HUPCL is set), each
 *                             BREAK (tcsendbreak) and each close of a terminal;
 *   TAMSO_LINE_SHIM_MODEM=1   a terminal without modem lines acts as one with
 *                             them: those calls succeed on a state of its own;
 *   TAMSO_LINE_SHIM_TRAFFIC=FILE  appends a line to FILE for each write to
 *                             and each read from a terminal past the
 *                             standard streams: "w" and the monotonic clock
 *                             when the write began, or "r" and the clock
 *                             when the read returned, then the bytes in
 *                             hexadecimal. */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename Function>
Function* Next(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

int pretendLines = TIOCM_DTR | TIOCM_RTS;

void Log(const char* text) {
  const char* path = getenv("TAMSO_LINE_SHIM_LOG");
  if (!path) return;
  const int fd = Next<int(const char*, int, ...)>("open")(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, text, strlen(text));
  Next<int(int)>("close")(fd);
}

void LogLines(const char* request, int lines) {
  char text[64];
  snprintf(text, sizeof text, "%s%s%s\n", request, (lines & TIOCM_DTR) ? " DTR" : "",
           (lines & TIOCM_RTS) ? " RTS" : "");
  Log(text);
}

const char* ModemRequestName(unsigned long request) {
  switch (request) {
    case TIOCMBIS: return "TIOCMBIS";
    case TIOCMBIC: return "TIOCMBIC";
    case TIOCMSET: return "TIOCMSET";
    case TIOCMGET: return "TIOCMGET";
    default: return nullptr;
  }
}

// The pretended modem lines' answer to `request`.
int Pretend(unsigned long request, int* lines) {
  switch (request) {
    case TIOCMGET: *lines = pretendLines; break;
    case TIOCMBIS: pretendLines |= *lines; break;
    case TIOCMBIC: pretendLines &= ~*lines; break;
    case TIOCMSET: pretendLines = *lines; break;
  }
  return 0;
}

// One line of the traffic log: "w" or "r", the monotonic clock in
// nanoseconds, the bytes in hexadecimal.
void LogTraffic(const char* path, char kind, const timespec& at, const void* bytes, ssize_t count) {
  auto* next = Next<ssize_t(int, const void*, size_t)>("write");
  const int log = Next<int(const char*, int, ...)>("open")(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return;
  std::string line;
  char head[40];
  line.append(head, static_cast<size_t>(snprintf(head, sizeof head, "%c %lld ", kind,
                                                 static_cast<long long>(at.tv_sec) * 1000000000LL + at.tv_nsec)));
  static const char kHex[] = "0123456789abcdef";
  for (ssize_t i = 0; i < count; ++i) {
    const unsigned char byte = static_cast<const unsigned char*>(bytes)[i];
    line += kHex[byte >> 4];
    line += kHex[byte & 15];
  }
  line += '\n';
  next(log, line.data(), line.size());
  Next<int(int)>("close")(log);
}

// The port: a terminal that is not one of the standard streams.
const char* TrafficLog(int fd) {
  const char* path = getenv("TAMSO_LINE_SHIM_TRAFFIC");
  return path && fd > 2 && isatty(fd) ? path : nullptr;
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  const char* name = ModemRequestName(request);
  if (name && request != TIOCMGET) LogLines(name, *static_cast<int*>(argument));
  const int result = Next<int(int, unsigned long, void*)>("ioctl")(fd, request, argument);
  const char* modem = getenv("TAMSO_LINE_SHIM_MODEM");
  if (name && result != 0 && (errno == ENOTTY || errno == EINVAL) && modem && strcmp(modem, "1") == 0) {
    return Pretend(request, static_cast<int*>(argument));
  }
  return result;
}

int tcsetattr(int fd, int actions, const struct termios* settings) {
  Log((settings->c_cflag & HUPCL) ? "tcsetattr HUPCL\n" : "tcsetattr -HUPCL\n");
  return Next<int(int, int, const struct termios*)>("tcsetattr")(fd, actions, settings);
}

ssize_t write(int fd, const void* bytes, size_t count) {
  auto* next = Next<ssize_t(int, const void*, size_t)>("write");
  const char* log = TrafficLog(fd);
  if (!log) return next(fd, bytes, count);
  timespec began{};
  clock_gettime(CLOCK_MONOTONIC, &began);
  const ssize_t wrote = next(fd, bytes, count);
  const int saved = errno;
  if (wrote > 0) LogTraffic(log, 'w', began, bytes, wrote);
  errno = saved;
  return wrote;
}

ssize_t read(int fd, void* bytes, size_t count) {
  const ssize_t got = Next<ssize_t(int, void*, size_t)>("read")(fd, bytes, count);
  const int saved = errno;
  if (const char* log = got > 0 ? TrafficLog(fd) : nullptr) {
    timespec returned{};
    clock_gettime(CLOCK_MONOTONIC, &returned);
    LogTraffic(log, 'r', returned, bytes, got);
  }
  errno = saved;
  return got;
}

int tcsendbreak(int fd, int duration) {
  Log("tcsendbreak\n");
  return Next<int(int, int)>("tcsendbreak")(fd, duration);
}

int close(int fd) {
  if (isatty(fd)) Log("close\n");
  return Next<int(int)>("close")(fd);
}

}  // extern "C"
