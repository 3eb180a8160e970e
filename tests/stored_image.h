// S-record images built from stored lines, for the reader's tests and
// fuzzer: any texts, any start address, records of any size in any order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/conversion.h"
#include "image/image_reader.h"
#include "convert/srecord.h"

namespace tamso::testing {

struct StoredText {
  std::uint32_t number;
  std::string text;     // no NUL
  bool oddPadding;      // padding bytes that are not NUL
};

// Number, length byte, text, NUL and padding, as a stored line holds them.
inline std::string StoredLineBytes(const StoredText& line) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(line.number >> shift);
  const unsigned length = StoredTextLength(line.text.size());
  bytes += static_cast<char>(length);
  bytes += line.text;
  bytes += '\0';
  while (bytes.size() < 5 + length) bytes += line.oddPadding ? 'P' : '\0';
  return bytes;
}

inline std::string EndLineBytes() { return std::string("\0\0\0\0\x03\0\0\0", 8); }

inline std::string S3Record(std::uint32_t address, std::string_view data) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string bytes;
  bytes += static_cast<char>(4 + data.size() + 1);
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(address >> shift);
  bytes += data;
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  bytes += static_cast<char>(~sum);
  std::string text = "S3";
  for (char c : bytes) {
    text += kDigits[static_cast<unsigned char>(c) >> 4];
    text += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return text + "\r\n";
}

inline const std::string kS7Record = "S70500000000FA\r\n";

// The data bytes of the S1/S2/S3 records of a text, in file order.
inline std::string DataBytes(std::string_view text) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string data;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view record = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!record.empty() && (record.back() == '\r')) record.remove_suffix(1);
    if (record.size() < 4 || record[0] != 'S' || record[1] < '1' || record[1] > '3') continue;
    const std::size_t addressBytes = static_cast<std::size_t>(record[1] - '0') + 1;
    std::string bytes;
    for (std::size_t i = 2; i + 1 < record.size(); i += 2) {
      bytes += static_cast<char>(nibble(record[i]) << 4 | nibble(record[i + 1]));
    }
    data += bytes.substr(1 + addressBytes, bytes.size() - 2 - addressBytes);
  }
  return data;
}

// Hands out the bytes of a fuzzer's input (or a random string) as choices;
// zeros once they run out.
class Choices {
 public:
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}
  unsigned Byte() {
    if (bytes_.empty()) return 0;
    const auto byte = static_cast<unsigned char>(bytes_.front());
    bytes_.remove_prefix(1);
    return byte;
  }
  std::uint32_t Word() { return Byte() << 24 | Byte() << 16 | Byte() << 8 | Byte(); }
  // 0 to n - 1.
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : (Byte() << 8 | Byte()) % n; }

 private:
  std::string_view bytes_;
};

// An image of stored lines with any texts at an address near $FFFFFFFF (or
// anywhere), each stored line starting a record, the records cut at any
// size, put in any order, with records without data anywhere among them.
struct BuiltImage {
  std::uint32_t address = 0;
  std::vector<StoredText> lines;
  std::vector<std::string> records;  // without the S7
  std::string Text() const {
    std::string text;
    for (const auto& record : records) text += record;
    return text + kS7Record;
  }
};

inline BuiltImage BuildImage(Choices& choose) {
  BuiltImage image;
  image.address = choose.Byte() % 4 == 0 ? choose.Word() : 0xFFFFFFFFu - (choose.Byte() << 8 | choose.Byte());
  const std::size_t count = choose.Below(24);
  for (std::size_t i = 0; i < count; ++i) {
    StoredText line{choose.Word(), {}, choose.Byte() % 16 == 0};
    const std::size_t size = choose.Byte() % 8 == 0 ? 200 + choose.Below(55) : choose.Below(40);
    for (std::size_t j = 0; j < size; ++j) {
      const unsigned byte = choose.Byte();
      // Lines breaks, blanks, TABs, marks and digits often; never a NUL.
      static const std::string kOften = "\r\n \t\x1A\"'0a";
      line.text += byte < 48 ? kOften[byte % kOften.size()] : static_cast<char>(byte == 0 ? 1 : byte);
    }
    // Number 0 with no text would be the end line.
    if (line.number == 0 && line.text.empty()) line.number = 1;
    image.lines.push_back(std::move(line));
  }
  std::uint32_t at = image.address;
  auto addRecords = [&](const std::string& bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
      const std::size_t size = std::min<std::size_t>(1 + choose.Below(32), bytes.size() - pos);
      image.records.push_back(S3Record(at, std::string_view(bytes).substr(pos, size)));
      at += static_cast<std::uint32_t>(size);
      pos += size;
    }
  };
  for (const auto& line : image.lines) addRecords(StoredLineBytes(line));
  addRecords(EndLineBytes());
  for (std::size_t empty = choose.Below(4); empty > 0; --empty) {
    image.records.push_back(S3Record(choose.Byte() % 2 ? image.address + choose.Byte() : choose.Word(), {}));
  }
  if (choose.Byte() % 2) {
    for (std::size_t i = image.records.size(); i > 1; --i) {
      std::swap(image.records[i - 1], image.records[choose.Below(i)]);
    }
  }
  return image;
}

// What the listing round trip found wrong with an image; empty when nothing.
// Every stored line is listed as it was; a conversion of a listed line gives
// its stored bytes back exactly where the reader gives no note for it.
inline std::string ListingRoundTripFault(const BuiltImage& image) {
  const std::string text = image.Text();
  MemoryByteSource bytes(text);
  const ImageReader reader(bytes);
  const ImageReport report = reader.Check();
  if (!report.ok()) return "the image does not verify: " + report.errors.front().text;
  if (report.start != image.address) return "the image does not start at its address";
  if (report.storedLines != image.lines.size()) return "stored lines are missed";
  std::map<std::size_t, ImageNote::Kind> noted;
  for (const auto& note : report.notes) noted[note.line] = note.kind;

  std::string fault;
  std::size_t index = 0;
  StringSink sink;  // one for all lines: a sink's buffer is large
  reader.List(
      std::nullopt,
      [&](const StoredLineView& line) {
        if (!fault.empty()) return;
        if (index >= image.lines.size()) {
          fault = "more lines listed than stored";
          return;
        }
        const StoredText& stored = image.lines[index++];
        if (line.number != stored.number || line.text != stored.text) {
          fault = "line " + std::to_string(stored.number) + " is listed otherwise";
          return;
        }
        const std::string listing = ListingLine(line.number, line.text);
        MemoryByteSource listed(listing);
        SplitLineSource lines(listed);
        const std::size_t before = sink.Text().size();
        ConvertLines(lines, "$0", sink);
        const std::string back = DataBytes(std::string_view(sink.Text()).substr(before));
        const bool same = back == StoredLineBytes(stored) + EndLineBytes();
        if (same == (noted.count(line.line) > 0)) {
          fault = "line " + std::to_string(stored.number) + (same ? " converts back but has a note"
                                                                 : " does not convert back and has no note");
        }
      },
      [&](const LostStretch& lost) { fault = "a sound image lost " + lost.text(); });
  if (fault.empty() && index != image.lines.size()) fault = "fewer lines listed than stored";
  return fault;
}

// What the forced listing found wrong once the record `dropped` of an image
// is lost; empty when nothing. The stored lines before the first one the
// lost record held are listed as they were, then the loss is told, with the
// last line listed before it.
inline std::string SalvageFault(const BuiltImage& image, std::size_t dropped) {
  BuiltImage damaged = image;
  const std::string record = damaged.records[dropped];
  damaged.records.erase(damaged.records.begin() + static_cast<std::ptrdiff_t>(dropped));
  const std::string data = DataBytes(record);
  // The first stored line that held a byte of the lost record.
  std::size_t hit = image.lines.size();
  if (!data.empty()) {
    const auto address = static_cast<std::uint32_t>(std::stoul(record.substr(4, 8), nullptr, 16));
    std::uint32_t offset = address - image.address, start = 0;
    for (hit = 0; hit < image.lines.size(); ++hit) {
      start += static_cast<std::uint32_t>(StoredLineBytes(image.lines[hit]).size());
      if (offset < start) break;
    }
  }
  const std::string text = damaged.Text();
  MemoryByteSource bytes(text);
  const ImageReader reader(bytes);
  std::vector<std::uint32_t> listed;
  std::optional<LostStretch> firstLost;
  reader.List(
      std::nullopt,
      [&](const StoredLineView& line) {
        if (!firstLost) listed.push_back(line.number);
      },
      [&](const LostStretch& lost) {
        if (!firstLost) firstLost = lost;
      });
  if (data.empty()) return firstLost ? "a record without data lost " + firstLost->text() : "";
  // A stored line that began at the lost record's first byte may be found
  // whole elsewhere only if it was not in the lost record at all.
  if (listed.size() < hit) return "lines before the damage are not listed";
  for (std::size_t i = 0; i < hit; ++i) {
    if (listed[i] != image.lines[i].number) return "lines before the damage are listed otherwise";
  }
  // (A lost first record only makes the image start later.)
  if (!firstLost && hit > 0 && hit < image.lines.size()) return "the loss is not told";
  if (firstLost && listed.size() == hit &&
      firstLost->after != (hit == 0 ? std::nullopt : std::optional<std::uint32_t>(image.lines[hit - 1].number))) {
    return "the loss names another line before it";
  }
  return "";
}

}  // namespace tamso::testing
