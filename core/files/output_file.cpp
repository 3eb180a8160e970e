#include "files/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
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
#include <utility>

#include "errors.h"

namespace tamso {
namespace {

constexpr std::array<int, 4> kInterruptSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr const char* kTemporaryPrefix = "/.tamso-";
// How much is written between two syncs from the background.
constexpr std::uint64_t kSyncStretch = 8u << 20;

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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
void SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
int OpenUnnamedFile(const std::string& directory, int access) {
  // Naming it later goes through /proc; without /proc it could not be named.
  if (::access("/proc/self/fd", X_OK) != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::open(directory.c_str(), O_TMPFILE | access | O_CLOEXEC, 0600);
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

// Keeps the interrupt signals from arriving while a temporary's name and
// the table below disagree; they arrive when the scope ends.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : kInterruptSignals) ::sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~InterruptsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous_;
};

// The names of the temporaries being written, for the interrupt handler,
// which may only read them: a fixed table, each entry claimed by a thread
// and then published to the handler by its state.
enum PendingState : int { kFree, kClaimed, kPublished };
struct PendingTemporary {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
std::array<PendingTemporary, 8> pendingTemporaries;
static_assert(std::atomic<int>::is_always_lock_free);

// Call with the interrupts held. -1 when the table is full or the name too
// long: that temporary is then not removed by an interrupt.
int AddPendingTemporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (std::size_t slot = 0; slot < pendingTemporaries.size(); ++slot) {
    auto& entry = pendingTemporaries[slot];
    int free = kFree;
    if (!entry.state.compare_exchange_strong(free, kClaimed)) continue;
    std::memcpy(entry.path, path.c_str(), path.size() + 1);
    entry.state.store(kPublished);
    return static_cast<int>(slot);
  }
  return -1;
}

void DropPendingTemporary(int& slot) {
  if (slot >= 0) pendingTemporaries[static_cast<std::size_t>(slot)].state.store(kFree);
  slot = -1;
}

// A new file in `directory`: unnamed where the file system allows, else a
// ".tamso-XXXXXX" whose name is handed to `named` before any interrupt can
// arrive. -1 with errno set when neither can be made.
template <typename Named>
int CreateTemporaryFile(const std::string& directory, int access, Named named) {
  const int fd = OpenUnnamedFile(directory, access);
  if (fd >= 0 || !LacksUnnamedFiles(errno)) return fd;
  const InterruptsHeld held;
  std::string pattern = directory + kTemporaryPrefix + "XXXXXX";
  const int namedFd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (namedFd >= 0) named(std::move(pattern));
  return namedFd;
}

extern "C" void RemoveTemporariesAndDie(int signal) {
  for (auto& entry : pendingTemporaries) {
    if (entry.state.load() == kPublished) ::unlink(entry.path);
  }
  // The handler was installed with SA_RESETHAND and SA_NODEFER: the default
  // action is back and the signal is not blocked, so this ends the process.
  ::raise(signal);
}

}  // namespace

// Runs fdatasync on a file from a thread of its own each time it is asked
// to, while the caller goes on writing. The first failure is kept.
class BackgroundSync {
 public:
  explicit BackgroundSync(int fd) : fd_(fd) {
    // The thread blocks the interrupt signals, so that they go to the
    // writing thread, which holds them off while a temporary's name and the
    // table of names disagree.
    const InterruptsHeld held;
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

bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

int RemoveOnInterrupt(const std::string& path) {
  const InterruptsHeld held;
  return AddPendingTemporary(path);
}

void KeepOnInterrupt(int& handle) {
  const InterruptsHeld held;
  DropPendingTemporary(handle);
}

void RemoveTemporariesOnInterrupt() {
  for (const int signal : kInterruptSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = RemoveTemporariesAndDie;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(signal, &action, nullptr);
  }
}

AtomicOutputFile::AtomicOutputFile(std::string path, const std::string& sourcePath)
    : path_(std::move(path)), nextSyncAt_(kSyncStretch) {
  if (path_.empty()) throw ConversionError(FileStep::Create, path_, ENOENT);
  target_ = FollowLinks(path_);
  if (!sourcePath.empty() && IsSameFile(sourcePath, target_)) {
    throw OutputIsSourceError(path_);
  }
  struct stat existing {};
  const bool exists = ::stat(target_.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) throw ConversionError(FileStep::Create, path_, errno);
  if (exists && S_ISDIR(existing.st_mode)) throw ConversionError(FileStep::Create, path_, EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) {
    // A device or a pipe cannot be replaced; it is written in place.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) throw ConversionError(FileStep::Create, path_, errno);
    inPlace_ = true;
    return;
  }
  // Replacing needs only the directory's permission; a file the user could
  // not write is not theirs to replace.
  if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
    throw ConversionError(FileStep::Create, path_, errno);
  }
  OpenTemporary();
  try {
    TakeOverOwnerAndMode(exists ? &existing : nullptr);
  } catch (...) {
    Discard();
    throw;
  }
}

void AtomicOutputFile::OpenTemporary() {
  fd_ = CreateTemporaryFile(DirectoryOf(target_), O_WRONLY, [this](std::string name) {
    temporaryPath_ = std::move(name);
    pendingSlot_ = AddPendingTemporary(temporaryPath_);
  });
  if (fd_ < 0) throw ConversionError(FileStep::Create, path_, errno);
}

void AtomicOutputFile::TakeOverOwnerAndMode(const struct stat* replaced) {
  mode_t mode = replaced ? replaced->st_mode & 07777 : NewFileMode();
  struct stat created {};
  if (replaced && ::fstat(fd_, &created) == 0 &&
      (created.st_uid != replaced->st_uid || created.st_gid != replaced->st_gid)) {
    if (::fchown(fd_, replaced->st_uid, replaced->st_gid) != 0) {
      // Not permitted (the file was another user's): keep at least the
      // group where the user is one of it, and give no one else's rights.
      if (::fchown(fd_, static_cast<uid_t>(-1), replaced->st_gid) != 0) {}
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
  }
  if (::fchmod(fd_, mode) != 0) throw ConversionError(FileStep::Create, path_, errno);
}

AtomicOutputFile::~AtomicOutputFile() { Discard(); }

void AtomicOutputFile::Deliver(std::string_view chunk) {
  WriteAll(fd_, chunk, [this](int reason) { throw ConversionError(FileStep::Write, path_, reason); });
  written_ += chunk.size();
  if (!inPlace_ && written_ >= nextSyncAt_) SyncWhatIsWritten();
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
  if (inPlace_) {
    if (::close(std::exchange(fd_, -1)) != 0) throw ConversionError(FileStep::Write, path_, errno);
    return;
  }
  if (sync_) {
    const int reason = sync_->Stop();
    sync_.reset();
    if (reason != 0) throw ConversionError(FileStep::Write, path_, reason);
  }
  if (::fsync(fd_) != 0) throw ConversionError(FileStep::Write, path_, errno);
  // From here until the new file has the output's name, an interrupt must
  // neither leave the temporary behind nor remove the finished output.
  const InterruptsHeld held;
  if (temporaryPath_.empty()) NameUnnamedTemporary();
  if (::close(std::exchange(fd_, -1)) != 0) throw ConversionError(FileStep::Write, path_, errno);
  if (::rename(temporaryPath_.c_str(), target_.c_str()) != 0) {
    throw ConversionError(FileStep::Write, path_, errno);
  }
  DropPendingTemporary(pendingSlot_);
  temporaryPath_.clear();
  SyncDirectory(DirectoryOf(target_));
}

// An unnamed file cannot take the place of an existing one directly: it is
// linked in under a fresh temporary name, which is then renamed.
void AtomicOutputFile::NameUnnamedTemporary() {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
  const std::string directory = DirectoryOf(target_);
  for (int attempt = 0;; ++attempt) {
    std::string name = directory + kTemporaryPrefix + RandomSuffix();
    if (::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporaryPath_ = std::move(name);
      pendingSlot_ = AddPendingTemporary(temporaryPath_);
      return;
    }
    if (errno != EEXIST || attempt == 100) throw ConversionError(FileStep::Write, path_, errno);
  }
}

void AtomicOutputFile::Discard() noexcept {
  sync_.reset();  // the thread ends before its file is closed
  const InterruptsHeld held;
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temporaryPath_.empty()) ::unlink(std::exchange(temporaryPath_, {}).c_str());
  DropPendingTemporary(pendingSlot_);
}

SpoolFile::SpoolFile() {
  const char* tmpdir = std::getenv("TMPDIR");
  directory_ = tmpdir && *tmpdir ? tmpdir : "/tmp";
  // A named spool is removed at once: only the descriptor holds it.
  fd_ = CreateTemporaryFile(directory_, O_RDWR, [](const std::string& name) { ::unlink(name.c_str()); });
  if (fd_ < 0) throw SpoolError(FileStep::Create, directory_, errno);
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
