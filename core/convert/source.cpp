#include "convert/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "bytes.h"
#include "errors.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamso {
namespace {

// The first byte of `bytes` above 0x20; NUL when there is none.
char FirstNonBlank(std::string_view bytes) {
  const auto found = std::find_if_not(bytes.begin(), bytes.end(), IsBlank);
  return found == bytes.end() ? '\0' : *found;
}

// Notes a piece the cut dropped; the pieces of one line come in order.
void NoteCut(SourceLine& line, std::string_view dropped) {
  if (!line.cut && !dropped.empty()) line.blankAtCut = IsBlank(dropped.front());
  line.cut = line.cut || !dropped.empty();
  if (line.textAfterCut == '\0') line.textAfterCut = FirstNonBlank(dropped);
}

void AppendCut(SourceLine& line, std::string_view piece) {
  const std::size_t room = kMaxSourceLineBytes - line.storage.size();
  if (piece.size() > room) {
    NoteCut(line, piece.substr(room));
    piece = piece.substr(0, room);
  }
  line.storage.append(piece);
}

// The bytes that end a line (CR, LF) or the text (NUL).
constexpr auto kLineOrTextEnds = [] {
  std::array<bool, 256> table{};
  table['\n'] = table['\r'] = table['\0'] = true;
  return table;
}();

bool EndsLineOrText(char c) { return kLineOrTextEnds[static_cast<unsigned char>(c)]; }

#if defined(__SSE2__)
// The CR, LF and NUL among the 64 bytes at `p`, bit i for byte i.
std::uint64_t LineOrTextEndsIn64(const char* p) {
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const __m128i carriageReturn = _mm_set1_epi8('\r');
  const __m128i nul = _mm_setzero_si128();
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i ends = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(block, lineFeed), _mm_cmpeq_epi8(block, carriageReturn)),
        _mm_cmpeq_epi8(block, nul));
    mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(ends))) << i;
  }
  return mask;
}
#endif

// A UTF-16 byte order mark first, or NULs in alternate bytes: in ASCII text
// written as UTF-16 every other byte is NUL.
bool LooksLikeUtf16(std::string_view head) {
  if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) return true;
  std::size_t nuls[2] = {0, 0};
  const std::size_t pairs = head.size() / 2;
  for (std::size_t i = 0; i < 2 * pairs; ++i) nuls[i % 2] += head[i] == '\0';
  for (int parity : {0, 1}) {
    if (nuls[1 - parity] == 0 && nuls[parity] >= 2 && 2 * nuls[parity] >= pairs) return true;
  }
  return false;
}

}  // namespace

// Where SSE2 is there (on every x86-64) the ends among 64 bytes are found at
// once and kept, so the next lines of those bytes cost a bit scan each. The
// bytes short of 64 at a chunk's end, and every byte on other machines, go
// through the lookup.
const char* LineEndScanner::Find(const char* from, const char* end) {
#if defined(__SSE2__)
  for (;;) {
    if (base_ != nullptr && from >= base_ && from < base_ + 64) {
      const std::uint64_t ahead = ends_ & (~std::uint64_t{0} << (from - base_));
      if (ahead != 0) return base_ + __builtin_ctzll(ahead);
      from = base_ + 64;
    }
    if (end - from < 64) break;
    base_ = from;
    ends_ = LineOrTextEndsIn64(from);
  }
  base_ = nullptr;
#endif
  return std::find_if(from, end, EndsLineOrText);
}

void ReadWholeLine(std::string_view whole, SourceLine& line) {
  line.bytes = whole.substr(0, kMaxSourceLineBytes);
  line.cut = false;
  line.textAfterCut = '\0';
  line.blankAtCut = false;
  if (whole.size() > kMaxSourceLineBytes) NoteCut(line, whole.substr(kMaxSourceLineBytes));
}

bool SplitLineSource::Refill() {
  if (!finished_) {
    chunk_ = bytes_.Read();
    finished_ = chunk_.empty();
    scanner_.Reset();  // a new chunk may reuse the old one's memory
    const std::size_t copied = std::min(chunk_.size(), head_.size() - headSize_);
    chunk_.copy(head_.data() + headSize_, copied);
    headSize_ += copied;
  }
  return !finished_;
}

// Skips a byte order mark at the very start. The bytes of a mark begun but
// not completed belong to line 1: they go to its storage, and true says so.
bool SplitLineSource::TakeByteOrderMark(SourceLine& line) {
  started_ = true;
  std::size_t matched = 0;
  while (matched < kUtf8ByteOrderMark.size() && (!chunk_.empty() || Refill()) &&
         chunk_.front() == kUtf8ByteOrderMark[matched]) {
    chunk_.remove_prefix(1);
    ++matched;
  }
  if (matched == 0 || matched == kUtf8ByteOrderMark.size()) return false;
  line.storage.assign(kUtf8ByteOrderMark.substr(0, matched));
  return true;
}

bool SplitLineSource::HandOut() {
  ++linesHandedOut_;
  return true;
}

void SplitLineSource::MeetNul() {
  // The NUL stands on the line after those handed out so far.
  nul_ = EndingNul{linesHandedOut_ + 1, 0, false};
  afterNulInChunk_ = chunk_.size();
  chunk_ = {};
}

// Nothing after the NUL is read past the first 64 bytes of the source, which
// tell UTF-16 by: a source that knows its size tells how many bytes follow.
// Any other (a pipe, /dev/zero) may never end, so only whether some follow
// is found, by one more read where none came with the NUL.
void SplitLineSource::MeasureBytesAfterNul() {
  if (nulMeasured_) return;
  std::uint64_t read = afterNulInChunk_;
  while (headSize_ < head_.size() && Refill()) {
    read += chunk_.size();
    chunk_ = {};
  }
  if (const auto unread = bytes_.Unread()) {
    nul_->bytesAfter = read + *unread;
  } else if (read > 0 || Refill()) {
    nul_->bytesAfter = std::nullopt;
  }
  chunk_ = {};
  nul_->looksLikeUtf16 = LooksLikeUtf16(std::string_view(head_.data(), headSize_));
  nulMeasured_ = true;
}

std::optional<EndingNul> SplitLineSource::EndedAtNul() const {
  return nulMeasured_ ? nul_ : std::nullopt;
}

bool SplitLineSource::Next(SourceLine& line) {
  line.storage.clear();
  line.cut = false;
  line.textAfterCut = '\0';
  line.blankAtCut = false;
  if (nul_) {
    MeasureBytesAfterNul();
    return false;
  }
  // The line began in an earlier chunk, or with bytes of a byte order mark:
  // it is in storage.
  bool spans = !started_ && TakeByteOrderMark(line);
  while (chunk_.empty() ? Refill() : true) {
    if (std::exchange(skipLineFeed_, false) && chunk_.front() == '\n') {
      chunk_.remove_prefix(1);
      continue;
    }
    const auto pieceSize = static_cast<std::size_t>(
        scanner_.Find(chunk_.data(), chunk_.data() + chunk_.size()) - chunk_.data());
    const std::string_view piece = chunk_.substr(0, pieceSize);
    if (pieceSize == chunk_.size()) {
      AppendCut(line, piece);
      spans = true;
      chunk_ = {};
      continue;
    }
    const char breakByte = chunk_[pieceSize];
    chunk_.remove_prefix(pieceSize + 1);
    if (spans) {
      AppendCut(line, piece);
      line.bytes = line.storage;
    } else {
      ReadWholeLine(piece, line);
    }
    if (breakByte == '\0') {
      // The text ends here; what follows is never read.
      MeetNul();
      if (!line.bytes.empty()) return HandOut();
      MeasureBytesAfterNul();
      return false;
    }
    skipLineFeed_ = breakByte == '\r';
    return HandOut();
  }
  line.bytes = line.storage;
  // A last line without a break, unless empty.
  return !line.bytes.empty() && HandOut();
}

FileByteSource::FileByteSource(int fd, std::string name, std::size_t blockBytes)
    : fd_(fd), name_(std::move(name)), blockBytes_(std::max<std::size_t>(blockBytes, 1)),
      block_(new char[blockBytes_]) {}

std::string_view FileByteSource::Read() {
  for (;;) {
    const ssize_t got = ::read(fd_, block_.get(), blockBytes_);
    if (got >= 0) return std::string_view(block_.get(), static_cast<std::size_t>(got));
    if (errno != EINTR) throw ConversionError(FileStep::Read, name_, errno);
  }
}

std::optional<std::uint64_t> FileByteSource::Unread() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const off_t position = ::lseek(fd_, 0, SEEK_CUR);
  if (position < 0) return std::nullopt;
  return info.st_size > position ? static_cast<std::uint64_t>(info.st_size - position) : 0;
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
  return lines.Next(first);
}

bool VectorLineSource::Next(SourceLine& line) {
  if (next_ == lines_.size()) return false;
  ReadWholeLine(lines_[next_++], line);
  return true;
}

}  // namespace tamso
