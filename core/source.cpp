/*
 * Splits byte sources into lines. SplitLineSource pulls blocks from a ByteSource. A line that lies
 * wholly inside one block is returned as a view into it. A line that crosses blocks is copied into
 * the line's storage. CR, LF and CR LF each end a line, a NUL ends the whole text, and lines are
 * cut at kMaxSourceLineBytes with cut set. InputFile opens and checks a file, and FileByteSource
 * reads a descriptor in 1 MiB blocks.
 */
#include "source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "errors.h"

namespace tamso {
namespace {

constexpr std::size_t kReadBlockBytes = 1 << 20;

void AppendCut(SourceLine& line, std::string_view piece) {
  // Storage never grows past the limit: a piece that would pass it is cut and the line marked, and
  // once room is zero later pieces append nothing.
  const std::size_t room = kMaxSourceLineBytes - line.storage.size();
  if (piece.size() > room) {
    piece = piece.substr(0, room);
    line.cut = true;
  }
  line.storage.append(piece);
}

// The bytes that end a line (CR, LF) or the text (NUL): a lookup per byte.
constexpr auto kLineOrTextEnds = [] {
  std::array<bool, 256> table{};
  table['\n'] = table['\r'] = table['\0'] = true;
  return table;
}();

bool EndsLineOrText(char c) { return kLineOrTextEnds[static_cast<unsigned char>(c)]; }

}  // namespace

bool SplitLineSource::Refill() {
  if (!finished_) {
    chunk_ = bytes_.Read();
    // An empty read means the end, and after that Read is not called again.
    finished_ = chunk_.empty();
  }
  return !finished_;
}

bool SplitLineSource::Next(SourceLine& line) {
  line.storage.clear();
  line.cut = false;
  bool spans = false;  // the line began in an earlier chunk: it is in storage
  while (chunk_.empty() ? Refill() : true) {
    // A CR leaves skipLineFeed_ set, so an LF at the start of the next piece, even in the next
    // block, is taken as the rest of CR LF and dropped; the flag is cleared whatever the byte is.
    if (std::exchange(skipLineFeed_, false) && chunk_.front() == '\n') {
      chunk_.remove_prefix(1);
      continue;
    }
    const auto end = std::find_if(chunk_.begin(), chunk_.end(), EndsLineOrText);
    const auto pieceSize = static_cast<std::size_t>(end - chunk_.begin());
    const std::string_view piece = chunk_.substr(0, pieceSize);
    // With no break in this block the piece is copied, since the block's view is gone after the
    // next Refill.
    if (end == chunk_.end()) {
      AppendCut(line, piece);
      spans = true;
      chunk_ = {};
      continue;
    }
    const char breakByte = *end;
    chunk_.remove_prefix(pieceSize + 1);
    if (spans) {
      AppendCut(line, piece);
      line.bytes = line.storage;
    } else {
      // A line wholly inside the block stays a view into it, valid only until the next Next.
      line.bytes = piece.substr(0, kMaxSourceLineBytes);
      line.cut = piece.size() > kMaxSourceLineBytes;
    }
    if (breakByte == '\0') {
      // The text ends here; nothing after the NUL is read.
      chunk_ = {};
      finished_ = true;
      // An empty line just before the NUL gives false: "A\n\0" yields "A" and then nothing.
      return !line.bytes.empty();
    }
    skipLineFeed_ = breakByte == '\r';
    return true;
  }
  line.bytes = line.storage;
  return !line.bytes.empty();  // a last line without a break, unless empty
}

FileByteSource::FileByteSource(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), block_(new char[kReadBlockBytes]) {}

std::string_view FileByteSource::Read() {
  for (;;) {
    const ssize_t got = ::read(fd_, block_.get(), kReadBlockBytes);
    if (got >= 0) return std::string_view(block_.get(), static_cast<std::size_t>(got));
    if (errno != EINTR) throw ConversionError(FileStep::Read, name_, errno);
  }
}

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
    reason = EINVAL;
  } else if (regularOnly && ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0) {
    reason = errno;
  }
  if (reason != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw ConversionError(FileStep::Open, path, reason);
  }
  // size_ is set only for regular files; for anything else it keeps its initial value.
  if (S_ISREG(info.st_mode)) size_ = static_cast<std::size_t>(info.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> SplitSourceText(std::string_view bytes) {
  MemoryByteSource source(bytes);
  SplitLineSource lines(source);
  std::vector<std::string> result;
  for (SourceLine line; lines.Next(line);) result.emplace_back(line.bytes);
  return result;
}

bool HoldsLines(std::string_view bytes) {
  MemoryByteSource source(bytes);
  SplitLineSource lines(source);
  SourceLine first;
  // True when the text yields at least one line, even an empty one: "\n" holds a line, while ""
  // and "\0" do not.
  return lines.Next(first);
}

bool VectorLineSource::Next(SourceLine& line) {
  if (next_ == lines_.size()) return false;
  const std::string_view bytes = lines_[next_++];
  // Uses the same cut rule as the splitter: the view is shortened and cut is set.
  line.bytes = bytes.substr(0, kMaxSourceLineBytes);
  line.cut = bytes.size() > kMaxSourceLineBytes;
  return true;
}

}  // namespace tamso
