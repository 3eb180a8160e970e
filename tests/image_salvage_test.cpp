// The reader on a converter's image with one record lost or written twice:
// exactly the errors the damage makes, and every intact stored line listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "image/image_reader.h"
#include "records.h"

namespace tamso {
namespace {

constexpr std::uint32_t kStart = 0x10000;

struct WrittenLine {
  std::uint32_t number;
  std::string text;
  std::uint64_t start, end;  // its bytes in the image, end exclusive
};

struct WrittenRecord {
  std::string text;  // without CR LF
  std::uint64_t start, end;
};

// 50 program lines of 0 to 45 text bytes, so that a stored line takes one to
// four records. No byte leaves 3 over when divided by 4, so a record inside a
// stored line never looks as if it started one.
struct Written {
  std::vector<WrittenLine> lines;
  std::vector<WrittenRecord> records;  // the data records; the S7 is not one
  std::string s7;
};

Written WriteProgram() {
  const std::string alphabet = "ABDEFHIJLMNPQRTUVXYZ 0124";
  std::mt19937 random(20261217);
  Written written;
  std::vector<std::string> source;
  std::uint64_t address = kStart;
  for (std::uint32_t n = 1; n <= 50; ++n) {
    std::string text = "PRINT";
    text.resize(random() % 46 < 5 ? random() % 5 : 5 + random() % 41, 'A');
    for (std::size_t i = 5; i < text.size(); ++i) text[i] = alphabet[random() % (alphabet.size() - 1)];
    if (text.empty()) text = "A";
    std::size_t length = text.size() + 1;  // the NUL, then padding to 3 over a multiple of 4
    while (length % 4 != 3) ++length;
    written.lines.push_back({10 * n, text, address, address + 5 + length});
    address += 5 + length;
    source.push_back(std::to_string(10 * n) + " " + text);
  }
  for (const auto& record : testing::Records(testing::ConvertToText(source, "$10000"))) {
    if (record.rfind("S7", 0) == 0) {
      written.s7 = record;
      continue;
    }
    const auto start = std::stoull(record.substr(4, 8), nullptr, 16);
    const auto count = std::stoull(record.substr(2, 2), nullptr, 16);
    written.records.push_back({record, start, start + count - 5});
  }
  return written;
}

struct Reading {
  std::vector<std::string> errors;  // "LINE: TEXT"
  std::vector<std::uint32_t> listed;
  std::size_t lostStretches = 0;
};

Reading Read(const std::vector<std::string>& records, const std::string& s7) {
  std::string text;
  for (const auto& record : records) text += record + "\r\n";
  text += s7 + "\r\n";
  MemoryByteSource bytes(text);
  const ImageReader reader(bytes);
  Reading reading;
  for (const auto& error : reader.Check(kStart).errors) {
    reading.errors.push_back(std::to_string(error.line) + ": " + error.text);
  }
  reader.List(
      kStart, [&](const StoredLineView& line) { reading.listed.push_back(line.number); },
      [&](const LostStretch&) { ++reading.lostStretches; });
  return reading;
}

std::vector<std::string> Texts(const Written& written) {
  std::vector<std::string> texts;
  for (const auto& record : written.records) texts.push_back(record.text);
  return texts;
}

// The numbers of the lines none of whose bytes lie in [from, to).
std::vector<std::uint32_t> LinesOutside(const Written& written, std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint32_t> numbers;
  for (const auto& line : written.lines) {
    if (line.end <= from || line.start >= to) numbers.push_back(line.number);
  }
  return numbers;
}

std::string Address(std::uint64_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "$%08llX", static_cast<unsigned long long>(address));
  return text;
}

// What losing data record k must give: its own errors, nothing else.
std::vector<std::string> ErrorsOfALostRecord(const Written& written, std::size_t k) {
  const WrittenRecord& lost = written.records[k];
  if (k == 0) return {"0: no data starts at the image's start " + Address(kStart)};
  if (k + 1 == written.records.size()) {
    return {std::to_string(k) + ": the image has no end line"};  // the line before the lost one
  }
  std::vector<std::string> errors;
  for (const auto& line : written.lines) {
    if (line.start < lost.start && line.end > lost.start) {
      // The record that starts the broken stored line is on its file line.
      std::size_t first = 0;
      while (written.records[first].start != line.start) ++first;
      const std::size_t length = line.end - line.start - 5;
      errors.push_back(std::to_string(first + 1) + ": stored line at " + Address(line.start) + ": length byte " +
                       std::to_string(length) + " runs into a gap at " + Address(lost.start));
    }
  }
  // The record after it, now on the lost one's line, starts past the gap.
  errors.push_back(std::to_string(k + 1) + ": gap in the image: no data from " + Address(lost.start) + " to " +
                   Address(lost.end - 1));
  return errors;
}

TEST(ImageSalvage, EachRecordLostCostsItsOwnErrorsAndItsOwnLines) {
  const Written written = WriteProgram();
  ASSERT_GT(written.records.size(), 100u);
  for (std::size_t k = 0; k < written.records.size(); ++k) {
    SCOPED_TRACE("record " + std::to_string(k) + " lost: " + written.records[k].text);
    auto records = Texts(written);
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(k));
    const Reading reading = Read(records, written.s7);
    EXPECT_EQ(reading.errors, ErrorsOfALostRecord(written, k));
    EXPECT_EQ(reading.listed, LinesOutside(written, written.records[k].start, written.records[k].end));
    const bool endLineLost = k + 1 == written.records.size();
    EXPECT_EQ(reading.lostStretches, endLineLost ? 0u : 1u);
  }
}

TEST(ImageSalvage, ARecordWrittenTwiceCostsOneOverlapAndNoLine) {
  const Written written = WriteProgram();
  const std::size_t count = written.records.size();
  std::vector<std::uint32_t> all;
  for (const auto& line : written.lines) all.push_back(line.number);
  for (std::size_t k = 0; k < count; ++k) {
    // The copy goes before record `at`: right after the record itself, and
    // half the file away from it, before or after.
    for (const std::size_t at : {k + 1, (k + count / 2) % count}) {
      SCOPED_TRACE("record " + std::to_string(k) + " again before record " + std::to_string(at));
      auto records = Texts(written);
      records.insert(records.begin() + static_cast<std::ptrdiff_t>(at), written.records[k].text);
      const Reading reading = Read(records, written.s7);
      // File lines: the copy's, and the original's, which the copy moves
      // down when it comes first.
      const std::size_t copyLine = at + 1, originalLine = at <= k ? k + 2 : k + 1;
      const std::string overlap = "data at " + Address(written.records[k].start) + " overlaps the data of line ";
      const std::vector<std::string> either[] = {
          {std::to_string(copyLine) + ": " + overlap + std::to_string(originalLine)},
          {std::to_string(originalLine) + ": " + overlap + std::to_string(copyLine)},
      };
      EXPECT_TRUE(reading.errors == either[0] || reading.errors == either[1])
          << ::testing::PrintToString(reading.errors);
      EXPECT_EQ(reading.listed, all);
      EXPECT_EQ(reading.lostStretches, 0u);
    }
  }
}

}  // namespace
}  // namespace tamso
