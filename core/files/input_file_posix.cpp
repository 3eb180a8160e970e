/*
 * Opens a source file for reading on POSIX and reads from it in full. The constructor opens,
 * checks the kind with fstat and, on any failure, closes the descriptor before throwing
 * ConversionError with the errno reason.
 */
#include "files/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errors.h"

namespace tamso {

InputFile::InputFile(const std::string& path, InputKind kind) {
  const bool regularOnly = kind == InputKind::RegularFile;
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0));
  struct stat info {};
  int reason = 0;
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) {
    reason = errno;
  } else if (S_ISDIR(info.st_mode)) {
    reason = EISDIR;
  } else if (regularOnly && !S_ISREG(info.st_mode)) {
    // A FIFO or device asked for as a regular file is refused with EINVAL.
    reason = EINVAL;
  } else if (regularOnly && ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0) {
    reason = errno;
  }
  // The constructor throws, so no destructor runs: the descriptor is closed here.
  if (reason != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw ConversionError(FileStep::Open, path, reason);
  }
  if (S_ISREG(info.st_mode)) size_ = static_cast<std::size_t>(info.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t ReadSome(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t part = ::read(fd, data + got, size - got);
    // An interrupted read is retried; end of file or an error returns the bytes got so far.
    if (part < 0 && errno == EINTR) continue;
    if (part <= 0) break;
    got += static_cast<std::size_t>(part);
  }
  return got;
}

}  // namespace tamso
