// The output files on Windows. The replace is a temporary beside the
// output, flushed to the disk and moved over it in one step; devices such
// as NUL are told by their handle's type and written in place. Every file
// is binary: what is written is what reaches the disk.
#include "files/output_file.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

#include "errors.h"
#include "files/exit_cleanup.h"
#include "files/win32_text.h"

namespace tamso {

// Large outputs are flushed once, at the end, on Windows.
class BackgroundSync {};

namespace {

constexpr const char* kTemporaryPrefix = ".tamso-";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle closed when it goes out of scope.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Opens what `path` names only to look at it: any kind, directories too.
OwnedHandle OpenToExamine(const std::string& path) {
  return OwnedHandle(::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// A file on a disk (not a device or a pipe), with what the system says of it.
std::optional<BY_HANDLE_FILE_INFORMATION> DiskFileInformation(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(handle, &info)) {
    return std::nullopt;
  }
  return info;
}

FileIdentity IdentityFrom(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool IsDirectory(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<FileIdentity> RegularIdentity(HANDLE handle) {
  const auto info = DiskFileInformation(handle);
  if (!info || IsDirectory(*info)) return std::nullopt;
  return IdentityFrom(*info);
}

bool Same(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b) {
  return a && b && a->device == b->device && a->inode == b->inode;
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// The path up to its file name (with the separator), where a temporary
// beside the file goes: "" for a bare name, "C:" for "C:name".
std::string DirectoryPrefix(const std::string& path) {
  const auto separator = path.find_last_of("/\\");
  if (separator != std::string::npos) return path.substr(0, separator + 1);
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
  return {};
}

// Eight letters and digits from the system's random source.
std::string RandomSuffix() {
  constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t bits = 0;
  try {
    std::random_device source;
    bits = (std::uint64_t{source()} << 32) | source();
  } catch (const std::exception&) {
    bits = ::GetTickCount64() ^ (std::uint64_t{::GetCurrentProcessId()} << 32);
  }
  std::string suffix;
  for (int i = 0; i < 8; ++i, bits /= sizeof kDigits - 1) suffix += kDigits[bits % (sizeof kDigits - 1)];
  return suffix;
}

// A new file beside `prefix` under a fresh ".tamso-XXXXXX" name, opened so
// that it can be removed while open (by the exit cleanup). `named` gets the
// name in the same step. INVALID_HANDLE_VALUE with the last error set when
// it cannot be made.
template <typename Named>
HANDLE CreateTemporaryFile(const std::string& prefix, DWORD access, DWORD flags, Named named) {
  for (int tries = 0; tries < 100; ++tries) {
    const std::string name = prefix + kTemporaryPrefix + RandomSuffix();
    const ExitSignalsHeld held;
    const HANDLE file = ::CreateFileW(Widen(name).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      nullptr, CREATE_NEW, flags, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      named(name);
      return file;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

// A descriptor of the C library's for `file` (which it then owns), in
// binary mode.
int DescriptorFor(HANDLE file, int access) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), access | _O_BINARY);
  if (fd < 0) ::CloseHandle(file);
  return fd;
}

template <typename Failure>
void WriteAll(int fd, std::string_view chunk, const Failure& failure) {
  const HANDLE file = HandleOf(fd);
  if (file == INVALID_HANDLE_VALUE) failure(EBADF);
  while (!chunk.empty()) {
    constexpr std::size_t kMaxWrite = 1u << 30;
    DWORD written = 0;
    if (!::WriteFile(file, chunk.data(), static_cast<DWORD>(std::min(chunk.size(), kMaxWrite)), &written,
                     nullptr)) {
      failure(-1);
    }
    if (written == 0) failure(ENOSPC);
    chunk.remove_prefix(written);
  }
}

// Throws the error for `reason`: an errno value, or -1 for the system's last.
[[noreturn]] void Fail(FileStep step, const std::string& name, int reason) {
  if (reason < 0) throw LastSystemError(step, name);
  throw ConversionError(step, name, reason);
}

}  // namespace

std::optional<FileIdentity> IdentityOf(int fd) { return RegularIdentity(HandleOf(fd)); }

std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return RegularIdentity(OpenToExamine(path).get());
}

std::optional<FileIdentity> IdentityOfExisting(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const auto info = DiskFileInformation(OpenToExamine(path).get());
  if (!info) return std::nullopt;
  return IdentityFrom(*info);
}

// Windows has no names for an open descriptor.
bool NamesStandardOutputFile(const std::string&) { return false; }

void RefuseStandardOutputOverSource(std::optional<FileIdentity> source, const std::string& sourceName) {
  if (Same(source, IdentityOf(1))) throw StandardOutputIsSourceError(sourceName);
}

void RefuseOutputOverSource(const std::string& outputPath, const std::string& sourcePath) {
  if (Same(IdentityOfPath(sourcePath), IdentityOfPath(outputPath))) throw OutputIsSourceError(outputPath);
}

OutputTarget OutputTarget::Examine(std::string path, std::optional<FileIdentity> source) {
  OutputTarget target;
  target.path = std::move(path);
  target.file = target.path;
  if (target.path.empty()) throw ConversionError(FileStep::Create, target.path, ENOENT);
  const OwnedHandle existing = OpenToExamine(target.path);
  if (!existing.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return target;
    throw ConversionError(FileStep::Create, target.path, SystemReason(error));
  }
  target.exists = true;
  switch (::GetFileType(existing.get())) {
    case FILE_TYPE_DISK: break;
    case FILE_TYPE_PIPE: target.existing.st_mode = S_IFIFO; return target;
    default: target.existing.st_mode = S_IFCHR; return target;  // NUL, the console, a port
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(existing.get(), &info)) throw LastSystemError(FileStep::Create, target.path);
  if (IsDirectory(info)) throw ConversionError(FileStep::Create, target.path, EISDIR);
  const bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  target.existing.st_mode = S_IFREG | (readOnly ? 0444 : 0666);
  if (Same(source, IdentityFrom(info))) throw OutputIsSourceError(target.path);
  return target;
}

AtomicOutputFile::AtomicOutputFile(OutputTarget target)
    : path_(std::move(target.path)), name_(target.file), nextSyncAt_(0), replacing_(target.exists) {
  if (!target.replaceable()) throw ConversionError(FileStep::Create, path_, EINVAL);
  // A read-only file is not the user's to replace.
  if (target.exists && (target.existing.st_mode & 0200) == 0) {
    throw ConversionError(FileStep::Create, path_, EACCES);
  }
  OpenTemporary();
}

void AtomicOutputFile::OpenTemporary() {
  const HANDLE file = CreateTemporaryFile(DirectoryPrefix(name_), GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL,
                                          [this](const std::string& name) {
                                            temporaryName_ = name;
                                            cleanupSlot_ = RegisterTemporary(-1, temporaryName_);
                                          });
  if (file == INVALID_HANDLE_VALUE) throw LastSystemError(FileStep::Create, path_);
  fd_ = DescriptorFor(file, _O_WRONLY);
  if (fd_ < 0) {
    const int reason = errno;
    Discard();
    throw ConversionError(FileStep::Create, path_, reason);
  }
}

AtomicOutputFile::~AtomicOutputFile() { Discard(); }

void AtomicOutputFile::Deliver(std::string_view chunk) {
  WriteAll(fd_, chunk, [this](int reason) { Fail(FileStep::Write, path_, reason); });
  written_ += chunk.size();
}

void AtomicOutputFile::Commit() {
  Flush();
  if (!::FlushFileBuffers(HandleOf(fd_))) throw LastSystemError(FileStep::Write, path_);
  // From here until the new file has the output's name, the exit cleanup
  // must neither leave the temporary behind nor remove the finished output.
  const ExitSignalsHeld held;
  if (::_close(std::exchange(fd_, -1)) != 0) throw ConversionError(FileStep::Write, path_, errno);
  if (!ReplaceKeepingItsAttributes() && !::MoveFileExW(Widen(temporaryName_).c_str(), Widen(name_).c_str(),
                                                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw LastSystemError(FileStep::Write, path_);
  }
  DropRegistration(cleanupSlot_);
  temporaryName_.clear();
}

bool AtomicOutputFile::ReplaceKeepingItsAttributes() {
  // ReplaceFileW gives the new file the old one's attributes (hidden, ...),
  // security and creation time, as the user set them. Where it cannot (the
  // old file went meanwhile, a file system without them), the old file is
  // left as it was, and the plain move replaces it.
  if (!replacing_) return false;
  return ::ReplaceFileW(Widen(name_).c_str(), Widen(temporaryName_).c_str(), nullptr,
                        REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr) != 0;
}

void AtomicOutputFile::Discard() noexcept {
  const ExitSignalsHeld held;
  if (fd_ >= 0) ::_close(std::exchange(fd_, -1));
  if (!temporaryName_.empty()) ::DeleteFileW(Widen(std::exchange(temporaryName_, {})).c_str());
  DropRegistration(cleanupSlot_);
}

InPlaceOutputFile::InPlaceOutputFile(OutputTarget target) : path_(std::move(target.path)) {
  const HANDLE file = ::CreateFileW(Widen(target.file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw LastSystemError(FileStep::Create, path_);
  fd_ = DescriptorFor(file, _O_WRONLY);
  if (fd_ < 0) throw ConversionError(FileStep::Create, path_, errno);
}

InPlaceOutputFile::~InPlaceOutputFile() {
  if (fd_ >= 0) ::_close(fd_);
}

void InPlaceOutputFile::Deliver(std::string_view chunk) {
  WriteAll(fd_, chunk, [this](int reason) { Fail(FileStep::Write, path_, reason); });
}

void InPlaceOutputFile::Commit() {
  Flush();
  if (::_close(std::exchange(fd_, -1)) != 0) throw ConversionError(FileStep::Write, path_, errno);
}

SpoolFile::SpoolFile() {
  wchar_t directory[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, directory);
  if (length == 0 || length > MAX_PATH) {
    const DWORD error = ::GetLastError();
    throw SpoolError(FileStep::Create, "%TEMP%", SystemReason(error));
  }
  directory_ = Narrow(std::wstring_view(directory, length));
  // Removed by the system once closed, however the process ends.
  const HANDLE file = CreateTemporaryFile(directory_, GENERIC_READ | GENERIC_WRITE,
                                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                          [](const std::string&) {});
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    throw SpoolError(FileStep::Create, directory_, SystemReason(error));
  }
  fd_ = DescriptorFor(file, _O_RDWR);
  if (fd_ < 0) throw SpoolError(FileStep::Create, directory_, errno);
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::_close(fd_);
}

void SpoolFile::Deliver(std::string_view chunk) {
  WriteAll(fd_, chunk, [this](int reason) {
    if (reason >= 0) throw SpoolError(FileStep::Write, directory_, reason);
    const DWORD error = ::GetLastError();
    throw SpoolError(FileStep::Write, directory_, SystemReason(error));
  });
}

int SpoolFile::Rewind() {
  Flush();
  if (::_lseeki64(fd_, 0, SEEK_SET) != 0) throw SpoolError(FileStep::Read, directory_, errno);
  return fd_;
}

void SpoolFile::CopyTo(OutputSink& out) {
  Rewind();
  std::string block(1 << 16, '\0');
  for (;;) {
    const int got = ::_read(fd_, block.data(), static_cast<unsigned>(block.size()));
    if (got < 0) throw SpoolError(FileStep::Read, directory_, errno);
    if (got == 0) break;
    out.Write(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  out.Flush();
}

void DescriptorSink::Deliver(std::string_view chunk) {
  WriteAll(fd_, chunk, [this](int reason) { Fail(FileStep::Write, name_, reason); });
}

}  // namespace tamso
