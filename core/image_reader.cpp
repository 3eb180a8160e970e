/*
 * Reads S-record text into an image and checks it as a load of stored program lines. The
 * constructor passes each source line to ReadRecord, which checks the record and has AddData
 * append S1 to S3 data to the segment it continues, noting each record's offset and file line.
 * JoinSegments then sorts the segments, merges adjoining ones and drops overlapping ones. Check,
 * on the finished reader, picks one segment as the image, walks its stored lines and returns every
 * error sorted by file line.
 */
#include "image_reader.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <sys/mman.h>

#include "conversion.h"
#include "normalise.h"
#include "srecord.h"

namespace tamso {
namespace {

// AddData lets data at $00000000 continue a segment ending one past $FFFFFFFF, and Address prints
// values modulo this.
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
  // Built once, on first use: 65536 two-byte entries, so any two characters decode with one
  // lookup.
  static const auto values = [] {
    std::array<std::int16_t, 65536> table{};
    for (unsigned high = 0; high < 256; ++high) {
      for (unsigned low = 0; low < 256; ++low) {
        const int h = kHexValues[high], l = kHexValues[low];
        // The first character is the high index byte: "4F" is 0x34 0x46, so entry 0x3446 holds
        // 0x4F; a pair with any non-digit holds -1.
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
  // Takes off the LF that AppendListingLine always adds, so the line is trimmed, normalised and
  // parsed as an input line would be.
  listed.pop_back();  // the LF
  NormaliseLineInto(TrimLine(listed), normalised);
  const auto parsed = ParseProgramLine(normalised);
  // Beyond the same number and text, the length byte must be what StoredTextLength gives, and a
  // tab or kEndOfTextMark in the text fails it.
  return parsed && parsed->number == number && parsed->text == text &&
         StoredTextLength(text.size()) == length &&
         text.find('\t') == std::string_view::npos && text.find(kEndOfTextMark) == std::string_view::npos;
}

// Finds the record of an address in a segment, for addresses that only grow.
class RecordCursor {
 public:
  explicit RecordCursor(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records)
      : records_(records) {}
  std::size_t LineAt(std::uint32_t offset) {
    while (next_ + 1 < records_.size() && records_[next_ + 1].first <= offset) ++next_;
    return records_[next_].second;
  }

 private:
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records_;
  std::size_t next_ = 0;
};

// Asks for huge pages under a large buffer that is about to be filled: the
// image of a big file would otherwise cost a page fault every 4 KiB.
void AdviseHugePages(const void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  // Rounds the start up and the end down to 2 MiB, so only whole huge pages inside the buffer are
  // advised: 5 MiB at 0x1001000 advises 0x1200000 to 0x1400000.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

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
  // The blank goes in when number, blank and text fit kMaxStoredLineBytes, or when the text starts
  // with a digit that would otherwise run into the number.
  if (fits || startsWithDigit) out += ' ';
  out.append(text);
  out += '\n';
}

void ImageNote::AppendText(std::string& out) const {
  std::string_view what;
  switch (kind) {
    case Kind::kPaddingNotNul: what = ": bytes after its text's NUL are not NUL; a new conversion leaves them out"; break;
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

std::string ListingLine(std::uint32_t number, std::string_view text) {
  std::string line;
  AppendListingLine(line, number, text);
  return line;
}

std::size_t ImageReader::Segment::LineAt(std::uint64_t address) const {
  const auto offset = static_cast<std::uint32_t>(address - start);
  auto after = std::upper_bound(records.begin(), records.end(), offset,
                                [](std::uint32_t value, const auto& r) { return value < r.first; });
  return after == records.begin() ? 0 : std::prev(after)->second;
}

ImageReader::ImageReader(LineSource& records, std::size_t textSize) {
  // A full record of 44 characters carries 16 bytes: reserving for that
  // spares the copies of a growing image.
  if (textSize > 0) {
    // An empty first segment takes the reservation; AddData gives it the first data address, and
    // it is dropped below if unused.
    segments_.push_back(Segment{});
    Segment& first = segments_.back();
    // 4400 characters of text reserve 100 * 16 + 16 = 1616 bytes and 101 records.
    first.bytes.reserve(textSize / 44 * 16 + 16);
    first.records.reserve(textSize / 44 + 1);
    AdviseHugePages(first.bytes.data(), first.bytes.capacity());
    AdviseHugePages(first.records.data(), first.records.capacity() * sizeof first.records[0]);
  }
  SourceLine line;
  for (std::size_t number = 1; records.Next(line); ++number) {
    if (line.cut) {
      ++records_;
      recordErrors_.push_back({number, "record longer than 4096 characters"});
      continue;
    }
    ReadRecord(line.bytes, number);
  }
  // Left in, the unused segment would pass for data at $00000000; with it gone, an empty segments_
  // means no data records.
  if (segments_.size() == 1 && segments_.back().records.empty()) segments_.clear();
  JoinSegments();
}

void ImageReader::ReadRecord(std::string_view text, std::size_t line) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  if (text.empty()) return;  // blank lines carry nothing
  ++records_;
  lastLine_ = line;
  auto fail = [&](std::string message) { recordErrors_.push_back({line, std::move(message)}); };
  // After a termination record, each later non-blank line is an error and is not read.
  if (terminationLine_ != 0) return fail("record after the termination record");
  if ((text[0] != 'S' && text[0] != 's') || text.size() < 2 || text[1] < '0' || text[1] > '9') {
    return fail("not an S-record");
  }
  const int type = text[1] - '0';
  const int addressBytes = kAddressBytes[static_cast<std::size_t>(type)];
  if (addressBytes < 0) return fail("S4 is not a record type");
  const std::string_view hex = text.substr(2);
  if (hex.size() % 2 != 0) return fail("odd number of hexadecimal digits");
  if (hex.empty()) return fail("record without a count");
  const int countByte = HexByte(hex[0], hex[1]);
  if (countByte < 0) return fail("not a hexadecimal digit in the record");
  const auto count = static_cast<std::size_t>(countByte);
  // The count covers address, data and checksum: S1 with count 13 hex (19) needs 40 digits after
  // the type.
  if (hex.size() != 2 * (count + 1)) {
    return fail("count says " + std::to_string(count) + " bytes, the record holds " +
                std::to_string(hex.size() / 2 - 1));
  }
  // Enough for the largest record: the count byte FF and the 255 bytes it counts. bytes[0] is the
  // count, the checksum comes last.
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
  // A -1 entry OR-ed in leaves `bad` negative, so one test covers every pair.
  if (bad < 0) return fail("not a hexadecimal digit in the record");
  if (count < static_cast<std::size_t>(addressBytes) + 1) return fail("record too short for its address");
  // With its checksum, the bytes of a sound record sum to FF.
  if ((sum & 0xFF) != 0xFF) {
    const auto checksum = static_cast<unsigned char>(bytes.back());
    // If the other bytes sum to 0x1C3, the checksum should be ~0x1C3 & 0xFF = 0x3C, since 0xC3 +
    // 0x3C = 0xFF.
    const auto expected = static_cast<unsigned char>(~(sum - checksum));
    return fail("checksum is " + Hex(checksum, 2) + ", should be " + Hex(expected, 2));
  }
  const std::uint32_t address = BigEndian(bytes.substr(1, static_cast<std::size_t>(addressBytes)));
  // An S1 record with count 19 holds 19 - 2 - 1 = 16 data bytes.
  const std::string_view data =
      bytes.substr(1 + static_cast<std::size_t>(addressBytes), count - static_cast<std::size_t>(addressBytes) - 1);
  switch (type) {
    case 1: case 2: case 3:
      ++dataRecords_;
      AddData(address, data, line);
      break;
    case 5: case 6:
      // An S5 or S6 address holds a count, compared with the data records read before it in the
      // file.
      if (address != dataRecords_) {
        fail("count record says " + std::to_string(address) + " data records, the file has " +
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

void ImageReader::AddData(std::uint64_t address, std::string_view data, std::size_t line) {
  // The reserved first segment takes the first data's address; later data start a new segment
  // unless they continue the last, its end taken modulo 2^32.
  if (segments_.size() == 1 && segments_.back().records.empty()) {
    segments_.back().start = address;  // the segment reserved for the first data
  } else if (segments_.empty() || segments_.back().end() % kAddressSpace != address) {
    segments_.push_back(Segment{address, {}, {}});
  }
  Segment& segment = segments_.back();
  segment.records.emplace_back(static_cast<std::uint32_t>(segment.bytes.size()),
                               static_cast<std::uint32_t>(line));
  segment.bytes.append(data);
}

void ImageReader::JoinSegments() {
  // Stable, so of two segments with one start the later in the file is the one reported as
  // overlapping.
  std::stable_sort(segments_.begin(), segments_.end(),
                   [](const Segment& a, const Segment& b) { return a.start < b.start; });
  std::vector<Segment> joined;
  for (Segment& segment : segments_) {
    // Sorted by start, a segment can only overlap the last one kept; it is dropped whole, the
    // error naming the earlier data's line at that address.
    if (!joined.empty() && segment.start < joined.back().end()) {
      const Segment& earlier = joined.back();
      recordErrors_.push_back({segment.records.front().second,
                               "data at " + Address(segment.start) + " overlaps the data of line " +
                                   std::to_string(earlier.LineAt(segment.start))});
      continue;
    }
    if (!joined.empty() && segment.start == joined.back().end()) {
      Segment& earlier = joined.back();
      // Record offsets move by the earlier segment's size: after 16 bytes, offset 0 becomes 16.
      for (auto [offset, line] : segment.records) {
        earlier.records.emplace_back(static_cast<std::uint32_t>(offset + earlier.bytes.size()), line);
      }
      earlier.bytes.append(segment.bytes);
      continue;
    }
    joined.push_back(std::move(segment));
  }
  segments_ = std::move(joined);
}

ImageReport ImageReader::Check(std::optional<std::uint32_t> start,
                               const std::function<void(const StoredLineView&)>& onStoredLine,
                               bool withNotes) const {
  ImageReport report;
  report.records = records_;
  report.errors = recordErrors_;
  // Only a segment starting exactly at `start` is taken, not one merely containing it.
  const Segment* image = segments_.empty() ? nullptr : &segments_.front();
  if (start) {
    auto at = std::find_if(segments_.begin(), segments_.end(),
                           [&](const Segment& s) { return s.start == *start; });
    image = at == segments_.end() ? nullptr : &*at;
  }
  if (segments_.empty()) {
    report.errors.push_back({0, "no data records"});
  } else if (!image) {
    report.errors.push_back({0, "no data starts at the image's start " + Address(*start)});
  } else {
    report.start = static_cast<std::uint32_t>(image->start);
    report.end = image->end();
    WalkStoredLines(*image, report, withNotes, onStoredLine);
    const Segment* before = nullptr;
    // Every other segment is an error at its first record's line: below the image's start, or a
    // gap after the segment before it in address order.
    for (const Segment& segment : segments_) {
      if (&segment != image) {
        const std::string where = segment.start < image->start
                                      ? "data at " + Address(segment.start) + " before the image's start " + Address(image->start)
                                      : "gap in the image: no data from " + Address(before->end()) + " to " + Address(segment.start - 1);
        report.errors.push_back({segment.records.front().second, where});
      }
      before = &segment;
    }
  }
  if (terminationLine_ == 0) {
    report.errors.push_back({lastLine_, "no termination record (S7, S8 or S9) at the end"});
  }
  std::stable_sort(report.errors.begin(), report.errors.end(),
                   [](const auto& a, const auto& b) { return a.line < b.line; });
  return report;
}

void ImageReader::WalkStoredLines(const Segment& image, ImageReport& report, bool withNotes,
                                  const std::function<void(const StoredLineView&)>& onStoredLine) const {
  const std::string_view bytes = image.bytes;
  RecordCursor records(image.records);
  std::string listed, normalised;
  auto fail = [&](std::uint64_t address, std::string message) {
    report.errors.push_back({image.LineAt(address), "stored line at " + Address(address) + ": " + std::move(message)});
  };
  // Each stored line is a 4-byte big-endian number, a length byte and `length` bytes of text, NUL
  // and padding; the walk ends at number 0 with three NULs.
  for (std::size_t pos = 0;;) {
    const std::uint64_t address = image.start + pos;
    const std::size_t left = bytes.size() - pos;
    if (left == 0) {
      report.errors.push_back({image.records.back().second, "the image has no end line"});
      return;
    }
    if (left < 5) return fail(address, "cut short by the end of the image");
    const std::uint32_t number = BigEndian(bytes.substr(pos, 4));
    const unsigned length = static_cast<unsigned char>(bytes[pos + 4]);
    if (length % 4 != 3) {
      return fail(address, "length byte " + std::to_string(length) + " does not leave 3 over when divided by 4");
    }
    if (left < 5 + length) return fail(address, "length byte " + std::to_string(length) + " runs past the end of the image");
    const std::string_view stored = bytes.substr(pos + 5, length);
    pos += 5 + length;
    const std::size_t nul = stored.find('\0');
    if (nul == std::string_view::npos) {
      // The length is sound, so the walk goes on; this line is neither counted nor passed on.
      fail(address, "its text has no NUL");
      continue;
    }
    if (number == 0 && length == 3 && stored == std::string_view("\0\0\0", 3)) {
      if (pos != bytes.size()) {
        report.errors.push_back({image.LineAt(image.start + pos), "data after the end line at " + Address(address)});
      }
      return;
    }
    const StoredLineView line{static_cast<std::uint32_t>(address), number, stored.substr(0, nul),
                              records.LineAt(static_cast<std::uint32_t>(address - image.start))};
    ++report.storedLines;
    if (!withNotes) {
      // Nothing to say about lines that convert back or not.
    } else if (stored.find_first_not_of('\0', nul) != std::string_view::npos) {
      report.notes.push_back({line.line, number, ImageNote::Kind::kPaddingNotNul});
    } else if (!line.text.empty() && static_cast<unsigned char>(line.text.back()) <= 0x20) {
      // Blanks at the end are trimmed by a conversion: known without one.
      report.notes.push_back({line.line, number, ImageNote::Kind::kBlanksAtEnd});
    } else if (!ConvertsBack(number, line.text, length, listed, normalised)) {
      report.notes.push_back({line.line, number, ImageNote::Kind::kOtherBytes});
    }
    if (onStoredLine) onStoredLine(line);
  }
}

}  // namespace tamso
