// A source file opened for reading.
#pragma once

#include <cstddef>
#include <string>

namespace tamso {

// What an InputFile may be.
enum class InputKind {
  Stream,       // a regular file, FIFO or terminal
  RegularFile,  // a regular file only; opening never waits (as on a FIFO)
};

// A file opened for reading, closed when it goes out of scope. Throws
// ConversionError with the "cannot be opened" message when the path does not
// name a readable file of the kind asked for.
class InputFile {
 public:
  explicit InputFile(const std::string& path, InputKind kind = InputKind::Stream);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();
  int fd() const { return fd_; }
  // The size of a regular file; 0 for a pipe or a terminal.
  std::size_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
};

// Reads from `fd` until `size` bytes or the end; returns how many it got
// (fewer on a failure too: for a look at a file's start).
std::size_t ReadSome(int fd, char* data, std::size_t size);

}  // namespace tamso
