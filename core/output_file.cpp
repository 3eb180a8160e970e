/*
 * Writes output so that nobody sees a half-written file. For a regular path, the bytes go into a
 * hidden temporary file created in the same directory. Commit then flushes, fsyncs and closes it,
 * renames it over the path, and syncs the directory. A path that exists but is not a regular file,
 * such as a device or pipe, is instead truncated and written in place, and Commit only closes it.
 * Discard, which the destructor runs, closes the descriptor and unlinks any temporary file still
 * recorded. Both sinks send their chunks through WriteAll.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "errors.h"

namespace tamso {
namespace {

// Examples: "out/a.s" gives "out", "/a.s" gives "/", and "a.s" gives ".". The temporary file goes
// in this directory so that rename stays within one filesystem.
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

mode_t NewFileMode() {
  // umask can only be read by setting it, so it is set to 0 and then put back; a mask of 022 gives
  // 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Makes the rename itself durable; a failure here loses nothing already
// written, so it is not reported.
void SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void WriteAll(int fd, std::string_view chunk, const std::string& name) {
  while (!chunk.empty()) {
    const ssize_t written = ::write(fd, chunk.data(), chunk.size());
    if (written < 0 && errno == EINTR) continue;
    // A write that returns 0 leaves errno unset, so it is reported as ENOSPC; a short write loops
    // on the remainder.
    if (written <= 0) throw ConversionError(FileStep::Write, name, written < 0 ? errno : ENOSPC);
    chunk.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

AtomicOutputFile::AtomicOutputFile(std::string path, const std::string& sourcePath)
    : path_(std::move(path)) {
  // Device and inode are compared, so a different spelling or a hard link of the source is caught
  // too; this applies only when both paths exist.
  if (!sourcePath.empty() && IsSameFile(sourcePath, path_)) {
    throw OutputIsSourceError(path_);
  }
  struct stat existing {};
  const bool exists = ::stat(path_.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) throw ConversionError(FileStep::Create, path_, EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) {
    // A device or a pipe cannot be replaced; it is written in place.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) throw ConversionError(FileStep::Create, path_, errno);
    return;
  }
  std::string pattern = DirectoryOf(path_) + "/.tamso-XXXXXX";
  // mkostemp replaces the XXXXXX part in place, so pattern ends up holding the real name that
  // Discard and Commit use.
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw ConversionError(FileStep::Create, path_, errno);
  temporaryPath_ = std::move(pattern);
  // The temporary file is created with mode 0600; it gets the replaced file's mode bits, setuid
  // and sticky included, or the default for new files.
  if (::fchmod(fd_, exists ? (existing.st_mode & 07777) : NewFileMode()) != 0) {
    // errno is saved first because the close and unlink in Discard may change it.
    const int reason = errno;
    Discard();
    throw ConversionError(FileStep::Create, path_, reason);
  }
}

AtomicOutputFile::~AtomicOutputFile() { Discard(); }

void AtomicOutputFile::Deliver(std::string_view chunk) { WriteAll(fd_, chunk, path_); }

void DescriptorSink::Deliver(std::string_view chunk) { WriteAll(fd_, chunk, name_); }

void AtomicOutputFile::Commit() {
  Flush();
  const bool inPlace = temporaryPath_.empty();
  int reason = 0;
  // fsync comes before rename so the new name never points at data that is not yet on disk; the
  // first error of fsync or close is the one reported.
  if (!inPlace && ::fsync(fd_) != 0) reason = errno;
  // The file is closed even after a failed fsync; the exchange sets fd_ to -1 so Discard does not
  // close it again.
  if (::close(std::exchange(fd_, -1)) != 0 && reason == 0) reason = errno;
  if (reason != 0) throw ConversionError(FileStep::Write, path_, reason);
  if (inPlace) return;
  if (::rename(temporaryPath_.c_str(), path_.c_str()) != 0) {
    throw ConversionError(FileStep::Write, path_, errno);
  }
  // Cleared so the destructor's Discard does not unlink the file that now stands at the path.
  temporaryPath_.clear();
  SyncDirectory(DirectoryOf(path_));
}

void AtomicOutputFile::Discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  // Both fields are reset, so a second call does nothing.
  if (!temporaryPath_.empty()) ::unlink(std::exchange(temporaryPath_, {}).c_str());
}

}  // namespace tamso
