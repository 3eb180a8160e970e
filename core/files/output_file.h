// core/files: writing and reading files safely, with no knowledge of any
// format. Uses only the C++ library, the platform (POSIX or Windows, one
// file of each for every service) and errors.h.
//
// Writing an output file so that it is never seen half-written.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "files/output_sink.h"

namespace tamso {

// An output file being written: nothing of it counts until Commit.
class OutputFile : public OutputSink {
 public:
  // Flushes what is written and puts the whole output in place. Throws
  // ConversionError.
  virtual void Commit() = 0;
  // True when what is written reaches the file at once (a FIFO, a device),
  // so that only Commit's caller can hold it back.
  virtual bool SeenAsWritten() const { return false; }
};

// Which file a regular file is: its device and inode (on Windows the
// volume's serial number and the file index).
struct FileIdentity {
  std::uint64_t device;
  std::uint64_t inode;
};
// The identity of an open file, or of the file a path names; none for
// what is not a regular file (only a regular file can be replaced by its
// own output).
std::optional<FileIdentity> IdentityOf(int fd);
std::optional<FileIdentity> IdentityOfPath(const std::string& path);
// The identity of whatever file `path` names, of any kind; none when it
// names nothing.
std::optional<FileIdentity> IdentityOfExisting(const std::string& path);

// What an output path names, looked at once before it is written.
struct OutputTarget {
  // Refuses a `path` that is empty, a directory or the file `source`.
  // Throws ConversionError, naming the path as it was given.
  static OutputTarget Examine(std::string path, std::optional<FileIdentity> source = {});

  // A file that is written by replacing it: a regular file or none yet.
  bool replaceable() const { return !exists || S_ISREG(existing.st_mode); }

  std::string path;    // as given: for messages
  // The file written: for a regular file (or a new one) `path` with links
  // followed; anything else is opened by `path` itself.
  std::string file;
  bool exists = false;
  struct stat existing {};
};

// Collects the output in a new temporary file beside the file it replaces;
// Commit puts it in place. A file that is destroyed without Commit is
// removed, and whatever was at the path stays as it was. Throws
// ConversionError, naming the path as it was given.
//
// The temporary has no name where the file system allows (O_TMPFILE), so
// that nothing is left behind even by SIGKILL; elsewhere it is a
// ".tamso-XXXXXX" beside the output, registered with the exit cleanup so
// that a signal that ends the process removes it.
//
// A large output's data is synced every few MiB from a thread of its own
// while writing goes on, so that Commit's sync has only the tail left.
//
// A symbolic link is written through: the file it points to is replaced (a
// dangling link gets its target created) and the link stays. The new file
// keeps the mode, owner and group of the one it replaces, as far as the
// process may set them; where the group cannot be kept, nor are its rights.
// The temporary is named relative to the directory, held open, so that a
// path near PATH_MAX still leaves room for it.
class BackgroundSync;

class AtomicOutputFile final : public OutputFile {
 public:
  // Refuses, besides what Examine refuses, a target that is not
  // replaceable and an existing file this process could not open for
  // writing.
  explicit AtomicOutputFile(OutputTarget target);
  explicit AtomicOutputFile(std::string path)
      : AtomicOutputFile(OutputTarget::Examine(std::move(path))) {}
  ~AtomicOutputFile() override;

  // Flushes, syncs and closes the temporary file and puts it in place.
  void Commit() override;

 protected:
  void Deliver(std::string_view chunk) override;

 private:
  void OpenTemporary();
  void TakeOverOwnerAndMode(const struct stat* replaced);
  void NameUnnamedTemporary();
  void SyncWhatIsWritten();
  bool ReplaceKeepingItsAttributes();
  void Discard() noexcept;

  std::string path_;           // as given: for messages
  int directory_ = -1;         // the directory of the file replaced
  std::string name_;           // that file's name in it
  std::string temporaryName_;  // the temporary's name in it while it has one
  int cleanupSlot_ = -1;       // that name in the exit cleanup's registry
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::uint64_t nextSyncAt_;
  std::unique_ptr<BackgroundSync> sync_;  // started once the output is large
  bool replacing_ = false;  // a file has the output's name: its place is taken over
};

// Writes a file that cannot be replaced, a device or a FIFO, directly:
// what is written is seen at once, and a failure part way leaves it there.
class InPlaceOutputFile final : public OutputFile {
 public:
  explicit InPlaceOutputFile(OutputTarget target);
  ~InPlaceOutputFile() override;

  // Flushes and closes.
  void Commit() override;
  bool SeenAsWritten() const override { return true; }

 protected:
  void Deliver(std::string_view chunk) override;

 private:
  std::string path_;
  int fd_ = -1;
};

// The output at `path`: replaced in one step where it can be, else written
// in place. Throws ConversionError.
std::unique_ptr<OutputFile> OpenOutputFile(std::string path, std::optional<FileIdentity> source = {});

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

// True when `path` names descriptor 1 through /dev/stdout, /dev/fd/1 or
// /proc/self/fd/1 while that descriptor is a regular file: opening the path
// would start a new file or write at its start, where the user means the
// open descriptor, at its offset and with its O_APPEND, as "-" does.
bool NamesStandardOutputFile(const std::string& path);

// Throws StandardOutputIsSourceError when standard output is the regular
// file `source` (named `sourceName`): it would read its own output back.
void RefuseStandardOutputOverSource(std::optional<FileIdentity> source, const std::string& sourceName);

// Throws OutputIsSourceError when writing `outputPath` would replace the
// regular file at `sourcePath` (links followed); an empty `sourcePath` is
// no file. For a caller that refuses before it asks anything.
void RefuseOutputOverSource(const std::string& outputPath, const std::string& sourcePath);

}  // namespace tamso
