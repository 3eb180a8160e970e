// Splitting a source text into lines, as the editor holds them.
//
// Lines end at CR LF, a lone CR or a lone LF; the text ends at its first NUL
// byte; a UTF-8 byte order mark (EF BB BF) at the very start marks the
// encoding and is no part of line 1; a last line that is empty is not
// counted, and every line is cut to its first 4096 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamso {

inline constexpr std::size_t kMaxSourceLineBytes = 4096;
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

struct SourceLine {
  // Without the line break, at most 4096 bytes; valid until the next line is
  // asked for. Usually a view into the source's own buffer, so that lines are
  // not copied.
  std::string_view bytes;
  bool cut = false;  // the line was longer than 4096 bytes
  // The first byte above 0x20 among those the cut dropped; NUL when the cut
  // dropped blanks only (or nothing).
  char textAfterCut = '\0';
  bool blankAtCut = false;  // the first byte the cut dropped is a blank
  std::string storage;  // holds a line that spans two reads
};

// Makes `line` the first 4096 bytes of `whole`, noting what the cut dropped.
void ReadWholeLine(std::string_view whole, SourceLine& line);

// Where a NUL byte ended the text.
struct EndingNul {
  std::size_t line = 0;  // 1-based line of the NUL
  // The bytes after the NUL, none of them read; unknown where the source's
  // size does not tell (a pipe, a device) and some follow.
  std::optional<std::uint64_t> bytesAfter = 0;
  bool looksLikeUtf16 = false;  // a UTF-16 byte order mark, or NULs in alternate bytes
};

// Hands out the lines of a source one at a time.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // Fills `line` with the next line; false when there is none.
  virtual bool Next(SourceLine& line) = 0;
  // Once Next has said there is no line: the NUL that ended the text, if any.
  virtual std::optional<EndingNul> EndedAtNul() const { return std::nullopt; }
};

// Where a source's bytes come from, a chunk at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next chunk of bytes, valid until the next call; empty at the end.
  virtual std::string_view Read() = 0;
  // How many bytes are left to read, where the source knows it.
  virtual std::optional<std::uint64_t> Unread() const { return std::nullopt; }
};

// Finds the bytes that end a line or the text (CR, LF, NUL) in a chunk,
// looking ahead and keeping what it found for the lines that follow.
class LineEndScanner {
 public:
  // The first of them in [from, end), or end. Calls go forward through one
  // chunk; Reset before the next.
  const char* Find(const char* from, const char* end);
  void Reset() { base_ = nullptr; }

 private:
  const char* base_ = nullptr;  // the bytes looked at last
  std::uint64_t ends_ = 0;      // bit i set: base_[i] ends a line or the text
};

// Applies the splitting rule to the bytes of a ByteSource.
class SplitLineSource : public LineSource {
 public:
  explicit SplitLineSource(ByteSource& bytes) : bytes_(bytes) {}
  bool Next(SourceLine& line) override;
  std::optional<EndingNul> EndedAtNul() const override;

 private:
  bool Refill();
  bool TakeByteOrderMark(SourceLine& line);
  bool HandOut();
  void MeetNul();
  void MeasureBytesAfterNul();

  ByteSource& bytes_;
  std::string_view chunk_;
  LineEndScanner scanner_;
  bool started_ = false;       // the start has been checked for a byte order mark
  bool skipLineFeed_ = false;  // the last line ended with CR; an LF may follow
  bool finished_ = false;      // end of the bytes
  std::size_t linesHandedOut_ = 0;
  // The first bytes of the source, to tell UTF-16 by.
  std::array<char, 64> head_{};
  std::size_t headSize_ = 0;
  std::optional<EndingNul> nul_;
  std::uint64_t afterNulInChunk_ = 0;  // the bytes after the NUL read with it
  bool nulMeasured_ = false;           // bytesAfter has been found
};

// Bytes held in memory.
class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::string_view bytes) : bytes_(bytes) {}
  std::string_view Read() override { return std::exchange(bytes_, {}); }
  std::optional<std::uint64_t> Unread() const override { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

// Reads an open file descriptor in blocks of `blockBytes` (large by default);
// `name` is used in messages.
class FileByteSource final : public ByteSource {
 public:
  static constexpr std::size_t kDefaultBlockBytes = 1 << 20;
  FileByteSource(int fd, std::string name, std::size_t blockBytes = kDefaultBlockBytes);
  std::string_view Read() override;
  // A regular file's size tells it; a pipe's or a device's does not.
  std::optional<std::uint64_t> Unread() const override;

 private:
  int fd_;
  std::string name_;
  std::size_t blockBytes_;
  std::unique_ptr<char[]> block_;
};

// Every line of `bytes`, by the rule above.
std::vector<std::string> SplitSourceText(std::string_view bytes);
// True when `bytes` hold at least one line by that rule.
bool HoldsLines(std::string_view bytes);

// Lines held in memory, handed out in order (each cut to 4096 bytes).
class VectorLineSource final : public LineSource {
 public:
  explicit VectorLineSource(const std::vector<std::string>& lines) : lines_(lines) {}
  bool Next(SourceLine& line) override;

 private:
  const std::vector<std::string>& lines_;
  std::size_t next_ = 0;
};

}  // namespace tamso
