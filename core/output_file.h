// Writing an output file so that it is never seen half-written.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "srecord.h"

namespace tamso {

// Collects the output in a new temporary file beside `path`; Commit puts it
// in place of `path`. A file that is destroyed without Commit is removed, and
// whatever was at `path` stays as it was. Throws ConversionError.
class AtomicOutputFile final : public OutputSink {
 public:
  // Refuses a `path` that is a directory, or the same file as `sourcePath`.
  explicit AtomicOutputFile(std::string path, const std::string& sourcePath = {});
  ~AtomicOutputFile() override;

  // Flushes, syncs and closes the temporary file and renames it to the path.
  void Commit();

 protected:
  void Deliver(std::string_view chunk) override;

 private:
  void Discard() noexcept;

  std::string path_;
  std::string temporaryPath_;
  int fd_ = -1;
};

// Writes to a descriptor that is already open (standard output, say); the
// descriptor stays open. `name` is used in messages.
class DescriptorSink final : public OutputSink {
 public:
  DescriptorSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

 protected:
  void Deliver(std::string_view chunk) override;

 private:
  int fd_;
  std::string name_;
};

// True when both paths name one existing file (same device and inode).
bool IsSameFile(const std::string& a, const std::string& b);

}  // namespace tamso
