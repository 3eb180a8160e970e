// core/files: writing and reading files safely, with no knowledge of any
// format. Uses only the C++ library, POSIX and errors.h.
//
// Writing an output file so that it is never seen half-written.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "files/output_sink.h"

namespace tamso {

// Collects the output in a new temporary file beside the file it replaces;
// Commit puts it in place. A file that is destroyed without Commit is
// removed, and whatever was at the path stays as it was. Throws
// ConversionError, naming the path as it was given.
//
// The temporary has no name where the file system allows (O_TMPFILE), so
// that nothing is left behind even by SIGKILL; elsewhere it is a
// ".tamso-XXXXXX" beside the output, which RemoveTemporariesOnInterrupt
// removes when the process is interrupted.
//
// A large output's data is synced every few MiB from a thread of its own
// while writing goes on, so that Commit's sync has only the tail left.
//
// A symbolic link is written through: the file it points to is replaced (a
// dangling link gets its target created) and the link stays. The new file
// keeps the mode, owner and group of the one it replaces, as far as the
// process may set them.
class BackgroundSync;

class AtomicOutputFile final : public OutputSink {
 public:
  // Refuses a `path` that is a directory, the same file as `sourcePath`, or
  // an existing file this process could not open for writing.
  explicit AtomicOutputFile(std::string path, const std::string& sourcePath = {});
  ~AtomicOutputFile() override;

  // Flushes, syncs and closes the temporary file and puts it in place.
  void Commit();

 protected:
  void Deliver(std::string_view chunk) override;

 private:
  void OpenTemporary();
  void TakeOverOwnerAndMode(const struct stat* replaced);
  void NameUnnamedTemporary();
  void SyncWhatIsWritten();
  void Discard() noexcept;

  std::string path_;           // as given: for messages
  std::string target_;         // the file replaced: `path_` with links followed
  std::string temporaryPath_;  // the temporary's name while it has one
  int pendingSlot_ = -1;       // where the interrupt handler finds that name
  bool inPlace_ = false;       // a device or a pipe, written directly
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::uint64_t nextSyncAt_;
  std::unique_ptr<BackgroundSync> sync_;  // started once the output is large
};

// Removes the named temporary of every AtomicOutputFile still being written
// when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrives, then ends the process by
// that signal's default action (so its parent sees it killed by the signal).
// A signal that was ignored when this is called stays ignored.
void RemoveTemporariesOnInterrupt();

// Adds `path` to the files that handler removes, for a file that is not an
// AtomicOutputFile's (a lock file, say). Returns a handle for
// KeepOnInterrupt; -1 when the table is full and the path will stay.
int RemoveOnInterrupt(const std::string& path);
// Takes a path back off that list (the caller removes it itself); sets
// `handle` to -1.
void KeepOnInterrupt(int& handle);

// Holds a conversion's text until it is complete: an unnamed file in the
// directory TMPDIR names (/tmp when it is unset or empty).
class SpoolFile final : public OutputSink {
 public:
  SpoolFile();
  ~SpoolFile() override;

  // Hands everything written so far to `out`, and flushes it.
  void CopyTo(OutputSink& out);
  // Flushes and returns the descriptor, placed at the start, for reading
  // what was written (it stays the spool's own).
  int Rewind();

 protected:
  void Deliver(std::string_view chunk) override;

 private:
  std::string directory_;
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
