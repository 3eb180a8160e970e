#include "files/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "errors.h"
#include "files/exit_cleanup.h"

namespace tamso {
namespace {

constexpr const char* kTemporaryPrefix = ".tamso-";
// How much is written between two syncs from the background.
constexpr std::uint64_t kSyncStretch = 8u << 20;

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A directory held open, so that the names of files in it are short and
// stay in it whatever its path. O_PATH: it need not be readable.
int OpenDirectory(const std::string& directory) {
  return ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The file a path names once its symbolic links are followed; a dangling
// link gives the path it points to.
std::string FollowLinks(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  std::string current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    char target[PATH_MAX];
    const ssize_t length = ::readlink(current.c_str(), target, sizeof target);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) {
      throw ConversionError(FileStep::Create, path, length < 0 ? errno : ENAMETOOLONG);
    }
    const std::string_view pointsTo(target, static_cast<std::size_t>(length));
    current = pointsTo.starts_with('/') ? std::string(pointsTo)
                                        : DirectoryOf(current) + "/" + std::string(pointsTo);
  }
  throw ConversionError(FileStep::Create, path, ELOOP);
}

// Makes the rename itself durable; a failure here loses nothing already
// written, so it is not reported.
void SyncDirectory(int directory) {
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void WriteAll(int fd, std::string_view chunk, const auto& failure) {
  while (!chunk.empty()) {
    const ssize_t written = ::write(fd, chunk.data(), chunk.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) failure(written < 0 ? errno : ENOSPC);
    chunk.remove_prefix(static_cast<std::size_t>(written));
  }
}

// An unnamed file in `directory`, or -1 with errno set. EOPNOTSUPP (and the
// EISDIR or EINVAL of older kernels) says the file system cannot do it.
int OpenUnnamedFile(int directory, int access) {
  // Naming it later goes through /proc; without /proc it could not be named.
  if (::access("/proc/self/fd", X_OK) != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::openat(directory, ".", O_TMPFILE | access | O_CLOEXEC, 0600);
}

bool LacksUnnamedFiles(int reason) {
  return reason == EOPNOTSUPP || reason == EISDIR || reason == EINVAL;
}

// Eight letters and digits from the kernel's random source.
std::string RandomSuffix() {
  constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8] = {};
  if (::getentropy(bytes, sizeof bytes) != 0) {
    const auto seed = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::rand());
    std::memcpy(bytes, &seed, sizeof seed);
  }
  std::string suffix;
  for (const unsigned char byte : bytes) suffix += kDigits[byte % (sizeof kDigits - 1)];
  return suffix;
}

// Calls `attempt` with fresh ".tamso-XXXXXX" names until one is free;
// false with errno set when another failure ends it.
template <typename Attempt>
bool WithFreshTemporaryName(Attempt attempt) {
  for (int tries = 0; tries < 100; ++tries) {
    if (attempt(kTemporaryPrefix + RandomSuffix())) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// A new file in `directory`: unnamed where the file system allows, else a
// ".tamso-XXXXXX" whose name is handed to `named` before any exit signal
// can arrive. -1 with errno set when neither can be made.
template <typename Named>
int CreateTemporaryFile(int directory, int access, Named named) {
  const int unnamed = OpenUnnamedFile(directory, access);
  if (unnamed >= 0 || !LacksUnnamedFiles(errno)) return unnamed;
  const ExitSignalsHeld held;
  int fd = -1;
  WithFreshTemporaryName([&](const std::string& name) {
    fd = ::openat(directory, name.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) named(name);
    return fd >= 0;
  });
  return fd;
}

}  // namespace

// Runs fdatasync on a file from a thread of its own each time it is asked
// to, while the caller goes on writing. The first failure is kept.
class BackgroundSync {
 public:
  explicit BackgroundSync(int fd) : fd_(fd) {
    // The thread never takes the exit signals: they go to the writing
    // thread, which holds them off while a temporary's name and the
    // registry disagree.
    const ExitSignalsHeld held;
    thread_ = std::thread([this] { Run(); });
  }
  ~BackgroundSync() { Stop(); }
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // Asks for a sync of what is written so far; does not wait for it.
  void Request() {
    const std::lock_guard lock(mutex_);
    requested_ = true;
    wake_.notify_one();
  }

  // The errno of the first failed sync, 0 while none failed.
  int failure() const { return failure_.load(); }

  // Waits for a sync under way, and ends the thread; returns failure().
  int Stop() noexcept {
    if (thread_.joinable()) {
      {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
      }
      thread_.join();
    }
    return failure();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return requested_ || stopping_; });
      if (stopping_) return;
      requested_ = false;
      lock.unlock();
      if (::fdatasync(fd_) != 0 && failure_.load() == 0) failure_.store(errno);
      lock.lock();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::atomic<int> failure_{0};
  std::thread thread_;
};

std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::optional<FileIdentity> IdentityOfExisting(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

bool NamesStandardOutputFile(const std::string& path) {
  const bool names = path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1" ||
                     path == "/proc/" + std::to_string(::getpid()) + "/fd/1";
  return names && IdentityOf(STDOUT_FILENO).has_value();
}

void RefuseStandardOutputOverSource(std::optional<FileIdentity> source, const std::string& sourceName) {
  const auto output = IdentityOf(STDOUT_FILENO);
  if (source && output && source->device == output->device && source->inode == output->inode) {
    throw StandardOutputIsSourceError(sourceName);
  }
}

void RefuseOutputOverSource(const std::string& outputPath, const std::string& sourcePath) {
  const auto source = IdentityOfPath(sourcePath);
  const auto output = IdentityOfPath(outputPath);
  if (source && output && source->device == output->device && source->inode == output->inode) {
    throw OutputIsSourceError(outputPath);
  }
}

OutputTarget OutputTarget::Examine(std::string path, std::optional<FileIdentity> source) {
  OutputTarget target;
  target.path = std::move(path);
  if (target.path.empty()) throw ConversionError(FileStep::Create, target.path, ENOENT);
  // What is not a regular file is opened in place by the path given: a
  // link such as /dev/stdout leads to /proc names that are no paths.
  target.exists = ::stat(target.path.c_str(), &target.existing) == 0;
  if (!target.exists && errno != ENOENT) throw ConversionError(FileStep::Create, target.path, errno);
  target.file = target.replaceable() ? FollowLinks(target.path) : target.path;
  if (target.exists && S_ISDIR(target.existing.st_mode)) {
    throw ConversionError(FileStep::Create, target.path, EISDIR);
  }
  if (target.exists && source && source->device == target.existing.st_dev &&
      source->inode == target.existing.st_ino) {
    throw OutputIsSourceError(target.path);
  }
  return target;
}

AtomicOutputFile::AtomicOutputFile(OutputTarget target)
    : path_(std::move(target.path)), name_(NameOf(target.file)), nextSyncAt_(kSyncStretch) {
  // A device or a pipe cannot be replaced by a file.
  if (!target.replaceable()) throw ConversionError(FileStep::Create, path_, EINVAL);
  directory_ = OpenDirectory(DirectoryOf(target.file));
  if (directory_ < 0) throw ConversionError(FileStep::Create, path_, errno);
  // Replacing needs only the directory's permission; a file the user could
  // not write is not theirs to replace.
  if (target.exists && ::faccessat(directory_, name_.c_str(), W_OK, AT_EACCESS) != 0) {
    const int reason = errno;
    Discard();
    throw ConversionError(FileStep::Create, path_, reason);
  }
  OpenTemporary();
  try {
    TakeOverOwnerAndMode(target.exists ? &target.existing : nullptr);
  } catch (...) {
    Discard();
    throw;
  }
}

void AtomicOutputFile::OpenTemporary() {
  fd_ = CreateTemporaryFile(directory_, O_WRONLY, [this](const std::string& name) {
    temporaryName_ = name;
    cleanupSlot_ = RegisterTemporary(directory_, temporaryName_);
  });
  if (fd_ < 0) {
    const int reason = errno;
    Discard();
    throw ConversionError(FileStep::Create, path_, reason);
  }
}

void AtomicOutputFile::TakeOverOwnerAndMode(const struct stat* replaced) {
  mode_t mode = replaced ? replaced->st_mode & 07777 : NewFileMode();
  struct stat created {};
  if (replaced && ::fstat(fd_, &created) == 0 &&
      (created.st_uid != replaced->st_uid || created.st_gid != replaced->st_gid)) {
    if (::fchown(fd_, replaced->st_uid, replaced->st_gid) != 0) {
      // Not permitted (the file was another user's): keep at least the
      // group where the user is one of it, and give no one else's rights.
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
      if (created.st_gid != replaced->st_gid &&
          ::fchown(fd_, static_cast<uid_t>(-1), replaced->st_gid) != 0) {
        // The group the new file got is another: the old group's rights
        // are not its to have (as cp -p drops them).
        mode &= ~static_cast<mode_t>(S_IRWXG);
      }
    }
  }
  if (::fchmod(fd_, mode) != 0) throw ConversionError(FileStep::Create, path_, errno);
}

AtomicOutputFile::~AtomicOutputFile() { Discard(); }

void AtomicOutputFile::Deliver(std::string_view chunk) {
  WriteAll(fd_, chunk, [this](int reason) { throw ConversionError(FileStep::Write, path_, reason); });
  written_ += chunk.size();
  if (written_ >= nextSyncAt_) SyncWhatIsWritten();
}

void AtomicOutputFile::SyncWhatIsWritten() {
  nextSyncAt_ = written_ + kSyncStretch;
  if (sync_) {
    if (const int reason = sync_->failure()) throw ConversionError(FileStep::Write, path_, reason);
  } else {
    try {
      sync_ = std::make_unique<BackgroundSync>(fd_);
    } catch (const std::system_error&) {
      return;  // no thread to be had: the sync at the end does it all
    }
  }
  sync_->Request();
}

void AtomicOutputFile::Commit() {
  Flush();
  if (sync_) {
    const int reason = sync_->Stop();
    sync_.reset();
    if (reason != 0) throw ConversionError(FileStep::Write, path_, reason);
  }
  if (::fsync(fd_) != 0) throw ConversionError(FileStep::Write, path_, errno);
  // From here until the new file has the output's name, an interrupt must
  // neither leave the temporary behind nor remove the finished output.
  const ExitSignalsHeld held;
  if (temporaryName_.empty()) NameUnnamedTemporary();
  if (::close(std::exchange(fd_, -1)) != 0) throw ConversionError(FileStep::Write, path_, errno);
  if (::renameat(directory_, temporaryName_.c_str(), directory_, name_.c_str()) != 0) {
    throw ConversionError(FileStep::Write, path_, errno);
  }
  DropRegistration(cleanupSlot_);
  temporaryName_.clear();
  SyncDirectory(directory_);
}

// An unnamed file cannot take the place of an existing one directly: it is
// linked in under a fresh temporary name, which is then renamed.
void AtomicOutputFile::NameUnnamedTemporary() {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
  const bool named = WithFreshTemporaryName([&](const std::string& name) {
    if (::linkat(AT_FDCWD, self, directory_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
    temporaryName_ = name;
    cleanupSlot_ = RegisterTemporary(directory_, temporaryName_);
    return true;
  });
  if (!named) throw ConversionError(FileStep::Write, path_, errno);
}

void AtomicOutputFile::Discard() noexcept {
  sync_.reset();  // the thread ends before its file is closed
  const ExitSignalsHeld held;
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temporaryName_.empty()) ::unlinkat(directory_, std::exchange(temporaryName_, {}).c_str(), 0);
  DropRegistration(cleanupSlot_);
  if (directory_ >= 0) ::close(std::exchange(directory_, -1));
}

InPlaceOutputFile::InPlaceOutputFile(OutputTarget target) : path_(std::move(target.path)) {
  fd_ = ::open(target.file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd_ < 0) throw ConversionError(FileStep::Create, path_, errno);
}

InPlaceOutputFile::~InPlaceOutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void InPlaceOutputFile::Deliver(std::string_view chunk) {
  WriteAll(fd_, chunk, [this](int reason) { throw ConversionError(FileStep::Write, path_, reason); });
}

void InPlaceOutputFile::Commit() {
  Flush();
  if (::close(std::exchange(fd_, -1)) != 0) throw ConversionError(FileStep::Write, path_, errno);
}

SpoolFile::SpoolFile() {
  const char* tmpdir = std::getenv("TMPDIR");
  directory_ = tmpdir && *tmpdir ? tmpdir : "/tmp";
  const int directory = OpenDirectory(directory_);
  if (directory < 0) throw SpoolError(FileStep::Create, directory_, errno);
  // A named spool is removed at once: only the descriptor holds it.
  fd_ = CreateTemporaryFile(directory, O_RDWR, [directory](const std::string& name) {
    ::unlinkat(directory, name.c_str(), 0);
  });
  const int reason = errno;
  ::close(directory);
  if (fd_ < 0) throw SpoolError(FileStep::Create, directory_, reason);
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

void SpoolFile::Deliver(std::string_view chunk) {
  WriteAll(fd_, chunk, [this](int reason) { throw SpoolError(FileStep::Write, directory_, reason); });
}

int SpoolFile::Rewind() {
  Flush();
  if (::lseek(fd_, 0, SEEK_SET) != 0) throw SpoolError(FileStep::Read, directory_, errno);
  return fd_;
}

void SpoolFile::CopyTo(OutputSink& out) {
  Rewind();
  char block[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd_, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw SpoolError(FileStep::Read, directory_, errno);
    if (got == 0) break;
    out.Write(std::string_view(block, static_cast<std::size_t>(got)));
  }
  out.Flush();
}

void DescriptorSink::Deliver(std::string_view chunk) {
  WriteAll(fd_, chunk, [this](int reason) { throw ConversionError(FileStep::Write, name_, reason); });
}

}  // namespace tamso
