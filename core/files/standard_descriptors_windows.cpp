#include "files/standard_descriptors.h"

#include <fcntl.h>
#include <io.h>

namespace tamso {

// As on POSIX a closed standard stream gets the null device; and every
// standard stream is put in binary mode, so that no line feed written
// becomes CR LF and no 0x1A read ends the input.
bool OpenStandardDescriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) == -1 || ::_get_osfhandle(fd) == -2) {
      const int access = fd == 1 ? _O_RDONLY : _O_WRONLY;
      if (::_open("NUL", access | _O_BINARY) != fd) return false;
    }
    if (::_setmode(fd, _O_BINARY) == -1) return false;
  }
  return true;
}

// Windows ends no process for it: the write fails.
void FailWritesToClosedPipes() noexcept {}

}  // namespace tamso
