#include "files/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tamso {

bool OpenStandardDescriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, since all below it are open.
    const int access = fd == STDIN_FILENO ? O_WRONLY : fd == STDOUT_FILENO ? O_RDONLY : O_WRONLY;
    const int opened = ::open("/dev/null", access);
    if (opened != fd) return false;
  }
  return true;
}

void FailWritesToClosedPipes() noexcept { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace tamso
