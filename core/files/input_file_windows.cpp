#include "files/input_file.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "errors.h"
#include "files/win32_text.h"

namespace tamso {

InputFile::InputFile(const std::string& path, InputKind kind) {
  // Others may go on writing, renaming or removing it while it is read, as
  // on POSIX. Backup semantics let a directory be opened, to be told apart.
  const HANDLE file = ::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw LastSystemError(FileStep::Open, path);
  const DWORD type = ::GetFileType(file);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool disk = type == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info);
  int reason = 0;
  if (disk && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    reason = EISDIR;
  } else if (kind == InputKind::RegularFile && !disk) {
    reason = EINVAL;
  }
  if (reason == 0) {
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd_ < 0) reason = errno;
  }
  if (reason != 0) {
    ::CloseHandle(file);
    throw ConversionError(FileStep::Open, path, reason);
  }
  if (disk) size_ = static_cast<std::size_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::_close(fd_);  // closes the handle too
}

std::size_t ReadSome(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const int part = ::_read(fd, data + got, static_cast<unsigned>(size - got));
    if (part <= 0) break;
    got += static_cast<std::size_t>(part);
  }
  return got;
}

}  // namespace tamso
