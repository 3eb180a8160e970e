/* Loaded with LD_PRELOAD into tamso-send by the modem line tests, to see
 * what it does to a port's lines, which a pseudo-terminal does not have:
 *   TAMSO_LINE_SHIM_LOG=FILE  appends a line to FILE for each change of a
 *                             modem line (TIOCMBIS, TIOCMBIC, TIOCMSET), each
 *                             tcsetattr (with whether HUPCL is set), each
 *                             BREAK (tcsendbreak) and each close of a terminal;
 *   TAMSO_LINE_SHIM_MODEM=1   a terminal without modem lines acts as one with
 *                             them: those calls succeed on a state of its own. */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

int tcsendbreak(int fd, int duration) {
  Log("tcsendbreak\n");
  return Next<int(int, int)>("tcsendbreak")(fd, duration);
}

int close(int fd) {
  if (isatty(fd)) Log("close\n");
  return Next<int(int)>("close")(fd);
}

}  // extern "C"
