#include "image/image_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "convert/conversion.h"
#include "convert/normalise.h"
#include "convert/srecord.h"

namespace tamso {
namespace {

constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;
// Address bytes of S0 to S9; S4 is not a record type.
constexpr std::array<int, 10> kAddressBytes = {2, 2, 3, 4, -1, 2, 3, 4, 3, 2};

std::string Hex(std::uint64_t value, int digits) {
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = HexDigit(static_cast<unsigned>(value));
  return text;
}


// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr auto kHexValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (int d = 0; d < 10; ++d) values['0' + d] = static_cast<signed char>(d);
  for (int d = 0; d < 6; ++d) {
    values['A' + d] = values['a' + d] = static_cast<signed char>(10 + d);
  }
  return values;
}();

// The byte of every pair of hexadecimal digits (either case), indexed by the
// two characters; -1 for a pair that is not one.
const std::array<std::int16_t, 65536>& HexPairValues() {
  static const auto values = [] {
    std::array<std::int16_t, 65536> table{};
    for (unsigned high = 0; high < 256; ++high) {
      for (unsigned low = 0; low < 256; ++low) {
        const int h = kHexValues[high], l = kHexValues[low];
        table[high << 8 | low] = static_cast<std::int16_t>(h < 0 || l < 0 ? -1 : h << 4 | l);
      }
    }
    return table;
  }();
  return values;
}

int HexByte(char high, char low) {
  const int h = kHexValues[static_cast<unsigned char>(high)];
  const int l = kHexValues[static_cast<unsigned char>(low)];
  return h < 0 || l < 0 ? -1 : h << 4 | l;
}

std::uint32_t BigEndian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

// True when converting the listing of this stored line gives it back.
// `listed` and `normalised` are scratch buffers, kept to spare allocations.
bool ConvertsBack(std::uint32_t number, std::string_view text, unsigned length,
                  std::string& listed, std::string& normalised) {
  listed.clear();
  AppendListingLine(listed, number, text);
  listed.pop_back();  // the LF
  NormaliseLineInto(TrimLine(listed), normalised);
  const auto parsed = ParseProgramLine(normalised);
  return parsed && parsed->number == number && parsed->text == text &&
         StoredTextLength(text.size()) == length &&
         text.find('\t') == std::string_view::npos && text.find(kEndOfTextMark) == std::string_view::npos;
}

bool HoldsLineBreak(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; });
}

// Passes a text on up to its first NUL byte, and remembers where that was.
class NulStop final : public ByteSource {
 public:
  explicit NulStop(ByteSource& bytes) : bytes_(bytes) {}
  std::string_view Read() override {
    if (found_) return {};
    const std::string_view chunk = bytes_.Read();
    const auto nul = chunk.find('\0');
    const std::string_view passed = chunk.substr(0, nul);
    if (!passed.empty()) last_ = passed.back();
    found_ = nul != std::string_view::npos;
    return passed;
  }
  bool found() const { return found_; }
  // The NUL stands at the start of a line, not inside the one before it.
  bool atLineStart() const { return last_ == '\0' || last_ == '\r' || last_ == '\n'; }

 private:
  ByteSource& bytes_;
  bool found_ = false;
  char last_ = '\0';  // the last byte passed on
};

// Asks for huge pages under a large buffer that is about to be filled: the
// image of a big file would otherwise cost a page fault every 4 KiB.
void AdviseHugePages(const void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// A run never grows past this, so that offsets in it fit 32 bits; a longer
// stretch of data is simply several runs that follow each other.
constexpr std::uint32_t kMaxRunBytes = std::uint32_t{1} << 31;
// The file size is only a hint for the record table: a sparse or lying
// size must not reserve more than this many entries up front.
constexpr std::size_t kMaxReservedRecords = std::size_t{1} << 22;

}  // namespace

// The data bytes of every data record, one after the other in blocks that
// never move: growing costs no copy and no second buffer. The blocks grow
// from 4 KiB to 2 MiB, so that a small file costs little.
class ImageReader::ByteStore {
 public:
  std::uint64_t size() const { return size_; }

  void Append(std::string_view data) {
    if (data.size() <= room_) {  // the usual case: the current block has room
      std::memcpy(free_, data.data(), data.size());
      free_ += data.size();
      room_ -= data.size();
      size_ += data.size();
      return;
    }
    while (!data.empty()) {
      if (room_ == 0) AddBlock(Locate(size_).size);
      const std::size_t piece = std::min(data.size(), room_);
      std::memcpy(free_, data.data(), piece);
      free_ += piece;
      room_ -= piece;
      size_ += piece;
      data.remove_prefix(piece);
    }
  }

  // The `size` bytes from `offset` where they lie in one block; else null.
  const char* Contiguous(std::uint64_t offset, std::size_t size) const {
    const Place at = Locate(offset);
    return at.within + size <= at.size ? blocks_[at.block].get() + at.within : nullptr;
  }

  void CopyOut(std::uint64_t offset, std::size_t size, char* out) const {
    while (size > 0) {
      const Place at = Locate(offset);
      const std::size_t piece = std::min(size, at.size - at.within);
      std::memcpy(out, blocks_[at.block].get() + at.within, piece);
      out += piece;
      offset += piece;
      size -= piece;
    }
  }

 private:
  static constexpr std::size_t kFirstBlockBytes = 4 * 1024;
  static constexpr std::size_t kGrowingBlocks = 9;  // 4 KiB to 1 MiB
  static constexpr std::size_t kBlockBytes = kFirstBlockBytes << kGrowingBlocks;  // 2 MiB
  static constexpr std::uint64_t kGrowingBytes = kBlockBytes - kFirstBlockBytes;

  struct Place {
    std::size_t block;
    std::size_t within;
    std::size_t size;  // of the block
  };
  static Place Locate(std::uint64_t offset) {
    if (offset >= kGrowingBytes) {
      const std::uint64_t past = offset - kGrowingBytes;
      return {kGrowingBlocks + static_cast<std::size_t>(past / kBlockBytes),
              static_cast<std::size_t>(past % kBlockBytes), kBlockBytes};
    }
    std::size_t block = 0, size = kFirstBlockBytes;
    for (; offset >= size; offset -= size, size *= 2) ++block;
    return {block, static_cast<std::size_t>(offset), size};
  }

  struct Free {
    void operator()(char* block) const { std::free(block); }
  };

  void AddBlock(std::size_t size) {
    char* block = static_cast<char*>(std::aligned_alloc(size == kBlockBytes ? kBlockBytes : 64, size));
    if (!block) throw std::bad_alloc();
    if (size == kBlockBytes) AdviseHugePages(block, size);
    blocks_.emplace_back(block);
    free_ = block;
    room_ = size;
  }

  std::vector<std::unique_ptr<char, Free>> blocks_;
  std::uint64_t size_ = 0;
  char* free_ = nullptr;  // where the next byte goes in the last block
  std::size_t room_ = 0;  // bytes left there
};

// Errors kept up to kShownErrors, those with the lowest lines first; the
// others are only counted, so that a file of nothing but damage costs no
// more memory than a sound one.
class ImageReader::ErrorList {
 public:
  // False when an error at `line` would only be counted.
  bool Shows(std::size_t line) const { return kept_.size() < kShownErrors || line < highest_; }

  void Add(std::size_t line, std::string text) {
    ++count_;
    if (!Shows(line)) return;
    kept_.push_back({line, std::move(text)});
    if (kept_.size() == 2 * kShownErrors) Trim();
  }
  // Adds an error whose text is made only where it is shown.
  template <typename MakeText>
  void AddMade(std::size_t line, MakeText makeText) {
    if (Shows(line)) {
      Add(line, makeText());
    } else {
      ++count_;
    }
  }

  std::size_t count() const { return count_; }

  // The errors shown, by line, then one that counts the others as `what`.
  void AppendTo(std::vector<ImageDiagnostic>& out, std::string_view what) const {
    ErrorList sorted = *this;
    sorted.Trim();
    out.insert(out.end(), sorted.kept_.begin(), sorted.kept_.end());
    if (count_ > sorted.kept_.size()) {
      out.push_back({0, std::to_string(count_ - sorted.kept_.size()) + " more " + std::string(what) + " not shown"});
    }
  }

 private:
  void Trim() {
    std::stable_sort(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) { return a.line < b.line; });
    if (kept_.size() > kShownErrors) kept_.resize(kShownErrors);
    if (kept_.size() == kShownErrors) highest_ = kept_.back().line;
  }

  std::vector<ImageDiagnostic> kept_;
  std::size_t count_ = 0;
  std::size_t highest_ = SIZE_MAX;  // a full list takes only lines below it
};

// Where a data record's bytes start: in its run, and its line in the file.
struct ImageReader::RecordStart {
  std::uint32_t offset;
  std::uint32_t line;
};

// Data records that follow each other both in the file and in the address
// space. `start` counts on past $FFFFFFFF for the data that continues an
// image across the wrap.
struct ImageReader::Run {
  std::uint64_t start;
  std::uint64_t bytes;        // offset of its first byte in the byte store
  std::uint64_t firstRecord;  // index in recordStarts_
  std::uint32_t size;
  std::uint32_t recordCount;  // 0 marks a run left out as data placed twice
};

// Runs that follow each other in the address space without a gap.
struct ImageReader::Segment {
  std::uint64_t start;
  std::uint64_t end;
  std::size_t firstRun;
  std::size_t endRun;  // one past its last run
};

// A position for walks that only go forward: the run of an address and the
// record in it.
struct ImageReader::Cursor {
  std::size_t run;
  std::uint64_t record;
};

struct ImageReader::StoredLineAt {
  enum class Problem : std::uint8_t { kNone, kNoData, kCutShort, kLengthRule, kRunsPast, kNoNul };
  Problem problem = Problem::kNone;
  std::uint32_t number = 0;
  unsigned length = 0;
  std::string_view stored;  // the L bytes after the length byte
  std::size_t nul = 0;      // of the text in `stored`
  bool IsEndLine() const { return number == 0 && length == 3 && stored == std::string_view("\0\0\0", 3); }
  bool PaddingIsNul() const { return stored.find_first_not_of('\0', nul) == std::string_view::npos; }
};

struct ImageReader::PickUp {
  Segment segment;
  Cursor cursor;
  std::uint64_t address;
};

std::string Address(std::uint64_t address) {
  std::string text = Hex(address % kAddressSpace, 8);
  text.insert(text.begin(), '$');
  return text;
}

void AppendListingLine(std::string& out, std::uint32_t number, std::string_view text) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  const auto numberSize = static_cast<std::size_t>(end - digits);
  out.append(digits, numberSize);
  const bool fits = numberSize + 1 + text.size() <= kMaxStoredLineBytes;
  const bool startsWithDigit = !text.empty() && text.front() >= '0' && text.front() <= '9';
  if (fits || startsWithDigit) out += ' ';
  out.append(text);
  out += '\n';
}

void ImageNote::AppendText(std::string& out) const {
  std::string_view what;
  switch (kind) {
    case Kind::kPaddingNotNul: what = ": bytes after its text's NUL are not NUL; a new conversion leaves them out"; break;
    case Kind::kLineBreak: what = ": its text holds a CR or LF, which splits its listing in two lines"; break;
    case Kind::kBlanksAtEnd: what = ": its text ends in blanks, which a new conversion trims"; break;
    case Kind::kOtherBytes: what = ": a new conversion of its listing gives other bytes"; break;
  }
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out += "line ";
  out.append(digits, static_cast<std::size_t>(end - digits));
  out += what;
}

std::string ImageNote::text() const {
  std::string text;
  AppendText(text);
  return text;
}

std::string LostStretch::text() const {
  auto number = [](std::uint32_t n) { return "line " + std::to_string(n); };
  std::string text = "stored lines lost";
  if (after && before) {
    text += " between " + number(*after) + " and " + number(*before);
  } else if (after && endLine) {
    text += " between " + number(*after) + " and the end line";
  } else if (after) {
    text += " after " + number(*after);
  } else if (before) {
    text += " before " + number(*before);
  } else if (endLine) {
    text += " before the end line";
  } else {
    text = "no stored line can be read";
  }
  if (to > from) text += ": " + Address(from) + "-" + Address(to - 1);
  if (firstRecordLine == 0) {
    text += ", no readable record holds them";
  } else if (firstRecordLine == lastRecordLine) {
    text += ", the record on line " + std::to_string(firstRecordLine);
  } else {
    text += ", records on lines " + std::to_string(firstRecordLine) + "-" + std::to_string(lastRecordLine);
  }
  return text;
}

std::string ListingLine(std::uint32_t number, std::string_view text) {
  std::string line;
  AppendListingLine(line, number, text);
  return line;
}

ImageReader::ImageReader(ByteSource& text, std::size_t textSize)
    : bytes_(std::make_unique<ByteStore>()),
      recordErrors_(std::make_unique<ErrorList>()),
      placementErrors_(std::make_unique<ErrorList>()) {
  // A full record of 44 characters carries 16 bytes.
  recordStarts_.reserve(std::min(textSize / 44 + 1, kMaxReservedRecords));
  AdviseHugePages(recordStarts_.data(), recordStarts_.capacity() * sizeof recordStarts_[0]);
  NulStop upToNul(text);
  SplitLineSource lines(upToNul);
  SourceLine line;
  std::size_t number = 0;
  while (lines.Next(line)) {
    ++number;
    if (line.cut) {
      ++records_;
      recordErrors_->Add(number, "record longer than 4096 characters");
      continue;
    }
    ReadRecord(line.bytes, number);
  }
  if (upToNul.found()) nulLine_ = upToNul.atLineStart() ? number + 1 : number;
  PlaceRuns();
}

ImageReader::~ImageReader() = default;

void ImageReader::ReadRecord(std::string_view text, std::size_t line) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  if (text.empty()) return;  // blank lines carry nothing
  ++records_;
  lastLine_ = line;
  auto fail = [&](auto makeText) { recordErrors_->AddMade(line, makeText); };
  auto failWith = [&](const char* text) { fail([text] { return std::string(text); }); };
  if (terminationLine_ != 0) return failWith("record after the termination record");
  if ((text[0] != 'S' && text[0] != 's') || text.size() < 2 || text[1] < '0' || text[1] > '9') {
    return failWith("not an S-record");
  }
  const int type = text[1] - '0';
  const int addressBytes = kAddressBytes[static_cast<std::size_t>(type)];
  if (addressBytes < 0) return failWith("S4 is not a record type");
  const std::string_view hex = text.substr(2);
  if (hex.size() % 2 != 0) return failWith("odd number of hexadecimal digits");
  if (hex.empty()) return failWith("record without a count");
  const int countByte = HexByte(hex[0], hex[1]);
  if (countByte < 0) return failWith("not a hexadecimal digit in the record");
  const auto count = static_cast<std::size_t>(countByte);
  if (hex.size() != 2 * (count + 1)) {
    return fail([&] {
      return "count says " + std::to_string(count) + " bytes, the record holds " + std::to_string(hex.size() / 2 - 1);
    });
  }
  char buffer[256];
  const std::string_view bytes(buffer, count + 1);
  // One lookup per byte; any bad digit makes `bad` negative.
  const auto& pairs = HexPairValues();
  int bad = 0;
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int value = pairs[static_cast<unsigned char>(hex[2 * i]) << 8 | static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= value;
    buffer[i] = static_cast<char>(value);
    sum += static_cast<unsigned>(value);
  }
  if (bad < 0) return failWith("not a hexadecimal digit in the record");
  if (count < static_cast<std::size_t>(addressBytes) + 1) return failWith("record too short for its address");
  // With its checksum, the bytes of a sound record sum to FF.
  if ((sum & 0xFF) != 0xFF) {
    return fail([&] {
      const auto checksum = static_cast<unsigned char>(bytes.back());
      const auto expected = static_cast<unsigned char>(~(sum - checksum));
      return "checksum is " + Hex(checksum, 2) + ", should be " + Hex(expected, 2);
    });
  }
  const std::uint32_t address = BigEndian(bytes.substr(1, static_cast<std::size_t>(addressBytes)));
  const std::string_view data =
      bytes.substr(1 + static_cast<std::size_t>(addressBytes), count - static_cast<std::size_t>(addressBytes) - 1);
  switch (type) {
    case 1: case 2: case 3:
      ++dataRecords_;
      AddData(address, data, line);
      break;
    case 5: case 6:
      if (address != dataRecords_) {
        placementErrors_->Add(line, "count record says " + std::to_string(address) + " data records, the file has " +
                                        std::to_string(dataRecords_));
      }
      break;
    case 7: case 8: case 9:
      terminationLine_ = line;
      break;
    default:  // S0, the header, holds nothing of the image
      break;
  }
}

void ImageReader::AddData(std::uint32_t address, std::string_view data, std::size_t line) {
  if (data.empty()) return;  // a record without data places nothing
  const bool continues = !runs_.empty() && End(runs_.back()) % kAddressSpace == address &&
                         runs_.back().size + data.size() <= kMaxRunBytes;
  if (!continues) runs_.push_back(Run{address, bytes_->size(), recordStarts_.size(), 0, 0});
  Run& run = runs_.back();
  recordStarts_.push_back({run.size, static_cast<std::uint32_t>(line)});
  ++run.recordCount;
  run.size += static_cast<std::uint32_t>(data.size());
  bytes_->Append(data);
}

std::uint64_t ImageReader::End(const Run& run) const { return run.start + run.size; }

void ImageReader::PlaceRuns() {
  // Ties go by the order of the file, so that the earlier data is kept.
  auto byStart = [](const Run& a, const Run& b) {
    return a.start != b.start ? a.start < b.start : a.firstRecord < b.firstRecord;
  };
  if (!std::is_sorted(runs_.begin(), runs_.end(), byStart)) std::sort(runs_.begin(), runs_.end(), byStart);
  DropOverlaps();
  JoinAcrossTheWrap();
}

void ImageReader::DropOverlaps() {
  std::size_t kept = SIZE_MAX;  // the last run kept: it ends furthest
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (kept != SIZE_MAX && runs_[i].start < End(runs_[kept])) {
      Run& twice = runs_[i];
      placementErrors_->AddMade(recordStarts_[twice.firstRecord].line, [&] {
        return "data at " + Address(twice.start) + " overlaps the data of line " +
               std::to_string(LineIn(runs_[kept], twice.start));
      });
      twice.recordCount = 0;
    } else {
      kept = i;
    }
  }
  std::erase_if(runs_, [](const Run& run) { return run.recordCount == 0; });
}

void ImageReader::JoinAcrossTheWrap() {
  if (runs_.empty() || End(runs_.back()) < kAddressSpace) return;
  const Run& wrapping = runs_.back();
  const std::uint64_t tail = End(wrapping) - kAddressSpace;  // bytes placed from $00000000 on
  std::size_t first = 0;
  for (; first + 1 < runs_.size() && runs_[first].start < tail; ++first) {
    Run& twice = runs_[first];
    placementErrors_->AddMade(recordStarts_[twice.firstRecord].line, [&] {
      return "data at " + Address(twice.start) + " overlaps the data of line " +
             std::to_string(LineIn(wrapping, twice.start + kAddressSpace));
    });
    twice.recordCount = 0;
  }
  // The data that goes on from the wrapping data's end moves behind it.
  std::size_t last = first;
  for (std::uint64_t end = End(wrapping); last + 1 < runs_.size() && runs_[last].start + kAddressSpace == end; ++last) {
    runs_[last].start += kAddressSpace;
    end = End(runs_[last]);
  }
  std::rotate(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(last), runs_.end());
  std::erase_if(runs_, [](const Run& run) { return run.recordCount == 0; });
}

ImageReader::Segment ImageReader::SegmentAt(std::size_t run) const {
  Segment segment{runs_[run].start, End(runs_[run]), run, run + 1};
  while (segment.endRun < runs_.size() && runs_[segment.endRun].start == segment.end) {
    segment.end = End(runs_[segment.endRun++]);
  }
  return segment;
}

bool ImageReader::RoundTheTop(std::optional<std::uint32_t> start) const {
  return !start || (!runs_.empty() && End(runs_.back()) >= kAddressSpace);
}

std::optional<std::size_t> ImageReader::ImageRun(std::optional<std::uint32_t> start) const {
  if (runs_.empty()) return std::nullopt;
  if (!start) return AfterTheWidestGap();
  for (std::size_t run = 0; run < runs_.size(); run = SegmentAt(run).endRun) {
    if (runs_[run].start == *start) return run;
  }
  return std::nullopt;
}

std::size_t ImageReader::AfterTheWidestGap() const {
  std::size_t after = 0;
  std::uint64_t widest = runs_.front().start + kAddressSpace - End(runs_.back());  // round the top
  for (Segment segment = SegmentAt(0); segment.endRun < runs_.size(); segment = SegmentAt(segment.endRun)) {
    const std::uint64_t gap = runs_[segment.endRun].start - segment.end;
    if (gap > widest) {
      widest = gap;
      after = segment.endRun;
    }
  }
  return after;
}

std::size_t ImageReader::LineIn(const Run& run, std::uint64_t address) const {
  const auto first = recordStarts_.begin() + static_cast<std::ptrdiff_t>(run.firstRecord);
  const auto offset = address - run.start;
  const auto after = std::upper_bound(first, first + run.recordCount, offset,
                                      [](std::uint64_t value, const RecordStart& r) { return value < r.offset; });
  return after == first ? 0 : std::prev(after)->line;
}

std::size_t ImageReader::LineAt(std::uint64_t address) const {
  auto after = std::upper_bound(runs_.begin(), runs_.end(), address,
                                [](std::uint64_t value, const Run& run) { return value < run.start; });
  if (after == runs_.begin()) return 0;
  const Run& run = *std::prev(after);
  return address < End(run) ? LineIn(run, address) : 0;
}

std::size_t ImageReader::FirstLine(const Segment& segment) const {
  return recordStarts_[runs_[segment.firstRun].firstRecord].line;
}

std::size_t ImageReader::LastLine(const Segment& segment) const {
  const Run& run = runs_[segment.endRun - 1];
  return recordStarts_[run.firstRecord + run.recordCount - 1].line;
}

void ImageReader::MoveTo(Cursor& cursor, std::uint64_t address) const {
  while (cursor.run + 1 < runs_.size() && End(runs_[cursor.run]) <= address) {
    cursor.record = runs_[++cursor.run].firstRecord;
  }
  const Run& run = runs_[cursor.run];
  const std::uint64_t endRecord = run.firstRecord + run.recordCount;
  while (cursor.record + 1 < endRecord && run.start + recordStarts_[cursor.record + 1].offset <= address) {
    ++cursor.record;
  }
}

std::string_view ImageReader::BytesAt(Cursor& cursor, std::uint64_t address, std::size_t size,
                                      char* scratch) const {
  MoveTo(cursor, address);
  const Run* run = &runs_[cursor.run];
  const std::uint64_t offset = run->bytes + (address - run->start);
  if (address + size <= End(*run)) {
    if (const char* bytes = bytes_->Contiguous(offset, size)) return {bytes, size};
  }
  // The bytes lie in several blocks or runs (all of one segment).
  for (std::size_t copied = 0, next = cursor.run; copied < size; run = &runs_[++next]) {
    const std::uint64_t at = address + copied;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, End(*run) - at));
    bytes_->CopyOut(run->bytes + (at - run->start), piece, scratch + copied);
    copied += piece;
  }
  return {scratch, size};
}

ImageReader::StoredLineAt ImageReader::ReadStoredLine(const Segment& segment, Cursor& cursor,
                                                      std::uint64_t address, char* scratch) const {
  using Problem = StoredLineAt::Problem;
  StoredLineAt at;
  const std::uint64_t left = segment.end - address;
  if (left < 5) {
    at.problem = left == 0 ? Problem::kNoData : Problem::kCutShort;
    return at;
  }
  const std::string_view head = BytesAt(cursor, address, 5, scratch);
  at.number = BigEndian(head.substr(0, 4));
  at.length = static_cast<unsigned char>(head[4]);
  if (at.length % 4 != 3) {
    at.problem = Problem::kLengthRule;
    return at;
  }
  if (left < 5 + at.length) {
    at.problem = Problem::kRunsPast;
    return at;
  }
  at.stored = BytesAt(cursor, address, 5 + at.length, scratch).substr(5);
  at.nul = at.stored.find('\0');
  if (at.nul == std::string_view::npos) at.problem = Problem::kNoNul;
  return at;
}

ImageReport ImageReader::Check(std::optional<std::uint32_t> start, bool withNotes) const {
  ImageReport report;
  report.records = records_;
  ErrorList errors = *placementErrors_;
  const auto imageRun = ImageRun(start);
  if (runs_.empty()) {
    errors.Add(0, "no data records");
  } else if (!imageRun) {
    errors.Add(0, "no data starts at the image's start " + Address(*start));
  } else {
    const Segment image = SegmentAt(*imageRun);
    report.start = static_cast<std::uint32_t>(image.start);
    report.end = image.end;
    WalkStoredLines(image, report, errors, withNotes);
    // The data after the image, by address; what lies below an image found
    // after the widest gap, or below data that reaches the top, comes after
    // it too, round the top.
    const bool round = RoundTheTop(start);
    std::uint64_t before = image.end;  // the end of the data before
    auto place = [&](const Segment& segment, bool belowTheImage) {
      errors.AddMade(FirstLine(segment), [&] {
        return belowTheImage && !round
                   ? "data at " + Address(segment.start) + " before the image's start " + Address(image.start)
                   : "gap in the image: no data from " + Address(before) + " to " + Address(segment.start - 1);
      });
      before = segment.end;
    };
    for (std::size_t run = image.endRun; run < runs_.size();) {
      const Segment segment = SegmentAt(run);
      place(segment, false);
      run = segment.endRun;
    }
    for (std::size_t run = 0; run < image.firstRun;) {
      const Segment segment = SegmentAt(run);
      place(segment, true);
      run = segment.endRun;
    }
  }
  if (terminationLine_ == 0) errors.Add(lastLine_, "no termination record (S7, S8 or S9) at the end");

  recordErrors_->AppendTo(report.errors, "damaged records");
  if (nulLine_ != 0) report.errors.push_back({nulLine_, "NUL byte: the rest of the file is not read"});
  errors.AppendTo(report.errors, "errors");
  report.errorCount = recordErrors_->count() + (nulLine_ != 0) + errors.count();
  return report;
}

void ImageReader::WalkStoredLines(const Segment& image, ImageReport& report, ErrorList& errors,
                                  bool withNotes) const {
  using Problem = StoredLineAt::Problem;
  Cursor cursor{image.firstRun, runs_[image.firstRun].firstRecord};
  char scratch[5 + 255];
  std::string listed, normalised;
  auto fail = [&](std::uint64_t address, const char* what, unsigned length = 0) {
    errors.AddMade(LineAt(address), [&] {
      std::string text = "stored line at " + Address(address) + ": ";
      if (length == 0) return text + what;
      return text + "length byte " + std::to_string(length) + what;
    });
  };
  for (std::uint64_t address = image.start;;) {
    const StoredLineAt at = ReadStoredLine(image, cursor, address, scratch);
    switch (at.problem) {
      case Problem::kNoData:
        errors.Add(LastLine(image), "the image has no end line");
        return;
      case Problem::kCutShort:
        return fail(address, "cut short by the end of the image");
      case Problem::kLengthRule:
        return fail(address, " does not leave 3 over when divided by 4", at.length);
      case Problem::kRunsPast:
        return fail(address, " runs past the end of the image", at.length);
      case Problem::kNoNul:
        fail(address, "its text has no NUL");
        address += 5 + at.length;
        continue;
      case Problem::kNone:
        break;
    }
    const std::uint64_t next = address + 5 + at.length;
    if (at.IsEndLine()) {
      if (next != image.end) {
        errors.AddMade(LineAt(next), [&] { return "data after the end line at " + Address(address); });
      }
      return;
    }
    const StoredLineView line{static_cast<std::uint32_t>(address), at.number, at.stored.substr(0, at.nul),
                              recordStarts_[cursor.record].line};
    ++report.storedLines;
    if (!withNotes) {
      // Nothing to say about lines that convert back or not.
    } else if (!at.PaddingIsNul()) {
      report.notes.push_back({line.line, line.number, ImageNote::Kind::kPaddingNotNul});
    } else if (HoldsLineBreak(line.text)) {
      report.notes.push_back({line.line, line.number, ImageNote::Kind::kLineBreak});
    } else if (!line.text.empty() && static_cast<unsigned char>(line.text.back()) <= 0x20) {
      // Blanks at the end are trimmed by a conversion: known without one.
      report.notes.push_back({line.line, line.number, ImageNote::Kind::kBlanksAtEnd});
    } else if (!ConvertsBack(line.number, line.text, at.length, listed, normalised)) {
      report.notes.push_back({line.line, line.number, ImageNote::Kind::kOtherBytes});
    }
    address = next;
  }
}

bool ImageReader::StartsSoundStoredLine(const Segment& segment, Cursor cursor, std::uint64_t address) const {
  char scratch[5 + 255];
  const StoredLineAt at = ReadStoredLine(segment, cursor, address, scratch);
  return at.problem == StoredLineAt::Problem::kNone && at.PaddingIsNul();
}

std::optional<ImageReader::PickUp> ImageReader::FindPickUp(const Segment& damaged, Cursor from,
                                                           std::uint64_t address, std::size_t imageRun,
                                                           bool round, bool& wrapped, LostStretch& lost) const {
  Segment segment = damaged;
  std::size_t run = from.run;
  bool past = false;  // every record from here on lies after the damage
  auto skip = [&](std::size_t line) {
    lost.firstRecordLine = lost.firstRecordLine == 0 ? line : std::min(lost.firstRecordLine, line);
    lost.lastRecordLine = std::max(lost.lastRecordLine, line);
  };
  for (;; ++run) {
    if (run == runs_.size() && !wrapped && round) {
      // The address space goes round: the data at its bottom comes next.
      wrapped = past = true;
      run = 0;
      segment.endRun = 0;
    }
    if (run == runs_.size() || (wrapped && run == imageRun)) break;
    if (run == segment.endRun) segment = SegmentAt(run);
    const Run& data = runs_[run];
    if (!past && End(data) <= address) continue;
    // In the run the walk stopped in, the records before its place are behind.
    const std::uint64_t first = run == from.run && !past ? from.record : data.firstRecord;
    for (std::uint64_t record = first; record < data.firstRecord + data.recordCount; ++record) {
      const std::uint64_t at = data.start + recordStarts_[record].offset;
      const std::uint64_t end = record + 1 < data.firstRecord + data.recordCount
                                    ? data.start + recordStarts_[record + 1].offset
                                    : End(data);
      if (!past && end <= address) continue;
      if ((past || at > address) && StartsSoundStoredLine(segment, Cursor{run, record}, at)) {
        lost.to = past ? at + kAddressSpace : at;
        return PickUp{segment, Cursor{run, record}, at};
      }
      skip(recordStarts_[record].line);
    }
  }
  lost.to = std::max(address, End(runs_.back()));
  return std::nullopt;
}

void ImageReader::List(std::optional<std::uint32_t> start,
                       const std::function<void(const StoredLineView&)>& onStoredLine,
                       const std::function<void(const LostStretch&)>& onLost) const {
  const auto imageRun = ImageRun(start);
  if (!imageRun) return;
  Segment segment = SegmentAt(*imageRun);
  Cursor cursor{segment.firstRun, runs_[segment.firstRun].firstRecord};
  std::optional<std::uint32_t> listed;  // the number of the last line listed
  bool wrapped = false;  // the walk went on from $00000000 after the top
  char scratch[5 + 255];
  for (std::uint64_t address = segment.start;;) {
    const StoredLineAt at = ReadStoredLine(segment, cursor, address, scratch);
    if (at.problem == StoredLineAt::Problem::kNone) {
      if (at.IsEndLine()) return;
      if (onStoredLine) {
        onStoredLine({static_cast<std::uint32_t>(address), at.number, at.stored.substr(0, at.nul),
                      recordStarts_[cursor.record].line});
      }
      listed = at.number;
      address += 5 + at.length;
      continue;
    }
    // Every stored line starts a record: past the damage, the next record
    // that starts a sound stored line is where the listing goes on.
    LostStretch lost;
    lost.from = address;
    lost.after = listed;
    MoveTo(cursor, address);
    const auto pickUp = FindPickUp(segment, cursor, address, *imageRun, RoundTheTop(start), wrapped, lost);
    if (pickUp) {
      segment = pickUp->segment;
      cursor = pickUp->cursor;
      address = pickUp->address;
      const StoredLineAt next = ReadStoredLine(segment, cursor, address, scratch);
      lost.endLine = next.IsEndLine();
      if (!lost.endLine) lost.before = next.number;
    }
    // A missing end line after the last stored line loses nothing.
    const bool lostNothing = !pickUp && lost.firstRecordLine == 0 && lost.to == lost.from;
    if (onLost && !lostNothing) onLost(lost);
    if (!pickUp) return;
  }
}

}  // namespace tamso
