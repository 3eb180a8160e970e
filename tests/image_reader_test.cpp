/*
 * Tests for ImageReader, which reads a text of S-records back into a program's stored lines and
 * reports damage, notes and lost stretches. Each test builds S-record text, either from source
 * lines through ConvertToText or from raw stored-line bytes through the record helpers. It then
 * hands the text to ReadImageText, which runs Check and then List on one reader over an in-memory
 * byte source. The expectations pin the exact error, note and lost-stretch texts and their line
 * numbers, as well as the order in which they are reported.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "convert/conversion.h"
#include "image/image_reader.h"
#include "records.h"
#include "stored_image.h"

namespace tamso {
namespace {

using testing::ConvertToText;
using namespace std::string_literals;

// An owned copy of one listed line, so a Read stays usable after the reader and byte source in
// ReadImageText go out of scope.
struct Stored { std::uint32_t number; std::string text; };

// Everything one read yields: Check's report, the lines List gave, and those lines joined through
// ListingLine.
struct Read {
  ImageReport report;
  std::vector<Stored> lines;
  std::string listing;
};

// Runs Check and then List with the same optional start, so the report and the listing describe
// the same reading. Lost stretches are gathered as "FIRSTRECORDLINE: TEXT" only when `lost` is
// given; otherwise they are dropped.
Read ReadImageText(const std::string& text, std::optional<std::uint32_t> start = std::nullopt,
                   std::vector<std::string>* lost = nullptr) {
  MemoryByteSource bytes(text);
  const ImageReader reader(bytes);
  Read read;
  read.report = reader.Check(start);
  reader.List(
      start,
      [&](const StoredLineView& line) {
        read.lines.push_back({line.number, std::string(line.text)});
        read.listing += ListingLine(line.number, line.text);
      },
      [&](const LostStretch& stretch) {
        if (lost) lost->push_back(std::to_string(stretch.firstRecordLine) + ": " + stretch.text());
      });
  return read;
}

// Flattens report errors to "LINE: TEXT", so a whole expected vector can be compared in one
// EXPECT_EQ, order and count included.
std::vector<std::string> Errors(const ImageReport& report) {
  std::vector<std::string> errors;
  for (const auto& e : report.errors) errors.push_back(std::to_string(e.line) + ": " + e.text);
  return errors;
}

TEST(ImageReader, ListsWhatWasConverted) {
  // The four source lines cover an apostrophe comment, a line with no number, lower case and a TAB
  // after the number; the expected listing shows the unnumbered line left out.
  const std::string image = ConvertToText({"10 print \"Hello, world\"", "20 goto 10 ' loop",
                                           "rem no number", "30\tA=1"});
  const Read read = ReadImageText(image);
  EXPECT_TRUE(read.report.ok()) << ::testing::PrintToString(Errors(read.report));
  EXPECT_EQ(read.listing, "10 PRINT \"Hello, world\"\n20 GOTO 10 \n30 A=1\n");
  EXPECT_EQ(read.report.records, 6u);
  EXPECT_EQ(read.report.storedLines, 3u);
  EXPECT_EQ(read.report.start, 0x10000u);
  EXPECT_EQ(read.report.end, 0x10040u);
  // The note comes only from the kept blank before the cut-off comment; it does not make the
  // report fail, since ok() is still expected above.
  ASSERT_EQ(read.report.notes.size(), 1u);  // "GOTO 10 " ends in a blank
  EXPECT_EQ(read.report.notes[0].line, 3u);
}

// S3 records of at most 16 bytes holding `image` from `address`, then S7.
std::string S3Records(std::uint32_t address, const std::string& image) {
  // The last chunk may be shorter than 16, because substr clamps. The address sum is 32-bit, so it
  // wraps past $FFFFFFFF.
  std::string text;
  for (std::size_t pos = 0; pos < image.size(); pos += 16) {
    text += testing::S3Record(address + static_cast<std::uint32_t>(pos), std::string_view(image).substr(pos, 16));
  }
  return text + testing::kS7Record;
}

// A stored line: number, L, then the stored bytes as given (text, NUL, fill).
std::string StoredLine(std::uint32_t number, const std::string& stored) {
  std::string bytes;
  // The number is written as four big-endian bytes; for example, 10 gives 00 00 00 0A. The length
  // byte is stored.size() cut to one byte, so `stored` must hold at most 255 bytes.
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(number >> shift);
  return bytes + static_cast<char>(stored.size()) + stored;
}

TEST(ImageReader, NotesEachKindOfLineThatWouldNotComeBack) {
  using namespace std::string_literals;
  // Each stored part is 3 bytes, so every line is 8 bytes. Number 0 with all-NUL bytes is the end
  // line, and the expected notes are in line order.
  const std::string image = StoredLine(10, "A\0\0"s)      // sound
                            + StoredLine(20, "A \0"s)      // a blank at the end
                            + StoredLine(30, " A\0"s)      // a blank at the start
                            + StoredLine(40, "a\0\0"s)      // lower case
                            + StoredLine(50, "A\0B"s)       // fill that is not NUL
                            + StoredLine(0, "\0\0\0"s);
  const Read read = ReadImageText(S3Records(0x10000, image));
  EXPECT_TRUE(read.report.ok()) << ::testing::PrintToString(Errors(read.report));
  std::vector<std::string> notes;
  for (const ImageNote& note : read.report.notes) notes.push_back(note.text());
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "line 20: its text ends in blanks, which a new conversion trims",
                       "line 30: a new conversion of its listing gives other bytes",
                       "line 40: a new conversion of its listing gives other bytes",
                       "line 50: bytes after its text's NUL are not NUL; a new conversion leaves them out",
                   }));
}

TEST(ListingLine, KeepsTheLineWithinAStoredLine) {
  EXPECT_EQ(ListingLine(10, "PRINT"), "10 PRINT\n");
  EXPECT_EQ(ListingLine(0, "A"), "0 A\n");
  // Both cases give a 255-character line before the newline: "1" plus 254 characters with no
  // blank, and "10 " plus 252 characters with the blank kept.
  const std::string longest(254, 'Q');  // from "1QQQ...", no blank after the number
  EXPECT_EQ(ListingLine(1, longest), "1" + longest + "\n");
  EXPECT_EQ(ListingLine(10, std::string(252, 'Q')), "10 " + std::string(252, 'Q') + "\n");
}

// A random program line: any bytes but the line breaks and NUL, sometimes
// Shift-JIS pairs, TABs, quotes, apostrophes, marks, over-long lines and
// numbers that wrap.
std::string RandomLine(std::mt19937& random) {
  // The modulo bias is harmless here; `n` only has to be positive.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::string line;
  // Two picks in four give an ordinary number up to 65535. One in four joins two full random
  // numbers, up to 20 digits, and one in four adds leading zeros.
  switch (pick(4)) {
    case 0: line = std::to_string(random()) + std::to_string(random()); break;  // wraps
    case 1: line = "000" + std::to_string(pick(100)); break;
    default: line = std::to_string(pick(65536)); break;
  }
  // One line in three has a blank or TAB after the number, which the listing must not turn into
  // different stored bytes.
  if (pick(3) == 0) line += pick(2) ? " " : "\t";
  // One line in eight aims for 240 to 279 bytes, to reach the stored-line length limit; the rest
  // aim for under 60. A number already longer than the target gets nothing added.
  const std::size_t size = pick(8) == 0 ? 240 + static_cast<std::size_t>(pick(40)) : static_cast<std::size_t>(pick(60));
  static const std::string kSpecial = "\"'\t \x1A\x82\xA0\x95\x5C\x83h";
  while (line.size() < size) {
    if (pick(4) == 0) {
      // Picking from kSpecial can add \x1A at any rate, unlike the plain bytes below.
      line += kSpecial[static_cast<std::size_t>(pick(static_cast<int>(kSpecial.size())))];
    } else {
      // Plain bytes run from 1 to 255, so NUL never appears. CR and LF are always skipped, and
      // \x1A is kept only one time in 20.
      char c = static_cast<char>(1 + pick(255));
      if (c != '\r' && c != '\n' && (c != '\x1A' || pick(20) == 0)) line += c;
    }
  }
  return line;
}

TEST(ImageReader, ConvertingTheListingGivesTheSameStoredLines) {
  // The fixed seed makes any failure repeat with the same programs.
  std::mt19937 random(20261215);
  for (int program = 0; program < 300; ++program) {
    std::vector<std::string> lines;
    const int count = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) lines.push_back(RandomLine(random));
    // The random load address is kept a multiple of 4.
    const std::uint32_t address = random() & ~3u;
    // A 9-byte buffer holds the eight hex digits of any 32-bit address plus the NUL.
    const std::string addressText = "$" + [&] { char t[9]; std::snprintf(t, 9, "%X", address); return std::string(t); }();
    const std::string image = ConvertToText(lines, addressText);
    const Read first = ReadImageText(image);
    ASSERT_TRUE(first.report.ok()) << ::testing::PrintToString(Errors(first.report));

    // The listing from the first read is split and converted again at the same address; it must
    // read cleanly and give as many lines.
    const Read second = ReadImageText(ConvertToText(SplitSourceText(first.listing), addressText));
    ASSERT_TRUE(second.report.ok());
    ASSERT_EQ(first.lines.size(), second.lines.size()) << first.listing;
    // With no notes, reconverting the listing must rebuild the whole S-record text byte for byte,
    // not just the stored lines.
    if (first.report.notes.empty()) {
      EXPECT_EQ(ConvertToText(SplitSourceText(first.listing), addressText), image) << first.listing;
    }
    // Where no note was given, the stored line comes back byte for byte.
    std::set<std::size_t> noted;
    for (const auto& note : first.report.notes) noted.insert(note.line);
    MemoryByteSource bytes(image);
    const ImageReader reader(bytes);
    std::size_t index = 0;
    // The image is listed once more, walking the same order as first.lines, so `index` lines up
    // with second.lines. The earlier size assert keeps the index in range.
    reader.List(std::nullopt, [&](const StoredLineView& line) {
      if (!noted.count(line.line)) {
        EXPECT_EQ(second.lines[index].number, line.number);
        EXPECT_EQ(second.lines[index].text, line.text);
      }
      ++index;
    });
  }
}

struct DamageCase {
  const char* name;
  std::string text;
  // Expected errors in report order: record errors on their file line, then image-wide ones, with
  // 0 meaning the file as a whole.
  std::vector<std::string> errors;  // "LINE: TEXT"
};

// A sound image of two stored lines at $10000 to start from:
//   1 S30D000100000000000A03410000A3   (10 A)
//   2 S30D00010008000000140342000090   (20 B)
//   3 S30D000100100000000003000000DE   (end line)
//   4 S70500000000FA
const std::string kLine1 = "S30D000100000000000A03410000A3\n";
const std::string kLine2 = "S30D00010008000000140342000090\n";
const std::string kEnd = "S30D000100100000000003000000DE\n";
const std::string kS7 = "S70500000000FA\n";

TEST(ImageReader, ReportsDamageWithItsLine) {
  // Together the cases show that lower case hex and CR LF are accepted and that records with no
  // data raise no error. A NUL byte stops reading at once, so later records count as missing. When
  // nothing parses as an S-record, both "no data records" and the missing termination are
  // reported.
  const std::vector<DamageCase> cases = {
      {"sound", kLine1 + kLine2 + kEnd + kS7, {}},
      {"lower case and CR LF", "s30d000100000000000a03410000a3\r\n" + kLine2 + kEnd + kS7, {}},
      // The record's own error first, then what follows from it: the gap it
      // leaves, past which the walk finds the end line.
      {"flipped checksum", kLine1 + "S30D00010008000000140342000091\n" + kEnd + kS7,
       {"2: checksum is 91, should be 90", "3: gap in the image: no data from $00010008 to $0001000F"}},
      {"short record", kLine1 + "S30D0001000800000014034200\n" + kEnd + kS7,
       {"2: count says 13 bytes, the record holds 11",
        "3: gap in the image: no data from $00010008 to $0001000F"}},
      {"count disagrees", kLine1 + "S30E0001000800000014034200008F\n" + kEnd + kS7,
       {"2: count says 14 bytes, the record holds 13",
        "3: gap in the image: no data from $00010008 to $0001000F"}},
      // The end line is there, past the gap: the gap is the one error.
      {"gap", kLine1 + kEnd + kS7,
       {"2: gap in the image: no data from $00010008 to $0001000F"}},
      {"overlap", kLine1 + "S30D00010004000000140342000094\n" + kLine2 + kEnd + kS7,
       {"2: data at $00010004 overlaps the data of line 1"}},
      {"missing end line", kLine1 + kLine2 + kS7, {"2: the image has no end line"}},
      {"missing termination", kLine1 + kLine2 + kEnd,
       {"3: no termination record (S7, S8 or S9) at the end"}},
      {"length byte breaks the rule", "S30D000100000000000A04410000A2\n" + kLine2 + kEnd + kS7,
       {"1: stored line at $00010000: length byte 4 does not leave 3 over when divided by 4"}},
      {"length byte past the end", kLine1 + testing::S3Record(0x10008, "\0\0\0\x14\x07" "B\0\0"s) + kS7,
       {"2: stored line at $00010008: length byte 7 runs past the end of the image"}},
      {"length byte into a gap", kLine1 + testing::S3Record(0x10008, "\0\0\0\x14\x07" "B\0\0"s) + testing::S3Record(0x10018, "\0\0\0\0\x03\0\0\0"s) + kS7,
       {"2: stored line at $00010008: length byte 7 runs into a gap at $00010010",
        "3: gap in the image: no data from $00010010 to $00010017"}},
      {"text without NUL", "S30D000100000000000A0341414121\n" + kLine2 + kEnd + kS7,
       {"1: stored line at $00010000: its text has no NUL"}},
      {"data after the end line", kLine1 + kLine2 + kEnd + "S309000100180000000ECF\n" + kS7,
       {"4: data after the end line at $00010010"}},
      {"record after termination", kLine1 + kLine2 + kEnd + kS7 + kLine1,
       {"5: record after the termination record"}},
      {"not S-records at all", "10 PRINT \"HI\"\n20 GOTO 10\n",
       {"1: not an S-record", "2: not an S-record", "0: no data records",
        "2: no termination record (S7, S8 or S9) at the end"}},
      {"a record without data inside a stored line", kLine1 + "S30500010004F5\n" + kLine2 + kEnd + kS7, {}},
      {"a record without data far off", "S305ABCDEF0093\n" + kLine1 + kLine2 + kEnd + kS7, {}},
      {"NUL inside a record", kLine1 + kLine2 + "S30D0001001000\0" "0000003000000DE\n"s + kS7,
       {"3: count says 13 bytes, the record holds 5", "3: NUL byte: the rest of the file is not read",
        "2: the image has no end line", "3: no termination record (S7, S8 or S9) at the end"}},
      {"NUL at the start of a line", kLine1 + kLine2 + kEnd + std::string(1, '\0') + kS7,
       {"4: NUL byte: the rest of the file is not read", "3: no termination record (S7, S8 or S9) at the end"}},
      {"NUL after CR LF", kLine1 + "\r\n" + std::string(1, '\0'),
       {"3: NUL byte: the rest of the file is not read", "1: the image has no end line",
        "1: no termination record (S7, S8 or S9) at the end"}},
      {"S4 and bad digits", "S4030000FC\nS3XX\nS30\n" + kLine1 + kLine2 + kEnd + kS7,
       {"1: S4 is not a record type", "2: not a hexadecimal digit in the record",
        "3: odd number of hexadecimal digits"}},
      {"wrong count record", kLine1 + kLine2 + kEnd + "S5030004F8\n" + kS7,
       {"4: count record says 4 data records, the file has 3"}},
      {"empty file", "", {"0: no data records", "0: no termination record (S7, S8 or S9) at the end"}},
  };
  // The whole error vector is compared, so an extra, missing or reordered error fails the case.
  for (const auto& c : cases) {
    EXPECT_EQ(Errors(ReadImageText(c.text).report), c.errors) << c.name;
  }
}

// The records of `text` in another order: `order` lists the old index of
// each record (the S7 stays last).
std::string Reordered(const std::string& text, const std::vector<std::size_t>& order) {
  const auto records = testing::Records(text);
  std::string out;
  // Each chosen record gets CR LF, and the S7 is always appended last whatever `order` lists.
  for (std::size_t index : order) out += records[index] + "\r\n";
  return out + testing::kS7Record;
}

// Two stored lines and the end line: 24 bytes, records of 8 bytes.
const std::string kTwoLines = StoredLine(10, "A\0\0"s) + StoredLine(20, "B\0\0"s) + StoredLine(0, "\0\0\0"s);

// For kTwoLines at $FFFFFFF8, the three records land at $FFFFFFF8, $00000000 and $00000008 through
// 32-bit wrapping.
std::string EightByteRecords(std::uint32_t address, const std::string& image) {
  std::string text;
  for (std::size_t pos = 0; pos < image.size(); pos += 8) {
    text += testing::S3Record(address + static_cast<std::uint32_t>(pos), std::string_view(image).substr(pos, 8));
  }
  return text + testing::kS7Record;
}

TEST(ImageReader, AnImageAcrossTheWrapReadsTheSameInAnyRecordOrder) {
  struct Case {
    const char* name;
    std::uint32_t address;
    std::vector<std::size_t> order;
  };
  // $FFFFFFF8 puts the wrap between records. $FFFFFFFC makes record 0 cover $FFFFFFFC to
  // $00000003. $FFFFFFF0 puts the end line's record at $00000000.
  const std::vector<Case> cases = {
      {"the wrap between two records, file order", 0xFFFFFFF8, {0, 1, 2}},
      {"the wrap between two records, by address", 0xFFFFFFF8, {1, 2, 0}},
      {"the wrap between two records, reversed", 0xFFFFFFF8, {2, 1, 0}},
      {"the wrap inside a record, file order", 0xFFFFFFFC, {0, 1, 2}},
      {"the wrap inside a record, by address", 0xFFFFFFFC, {1, 2, 0}},
      {"the wrap inside a record, reversed", 0xFFFFFFFC, {2, 1, 0}},
      {"the end line at $00000000, by address", 0xFFFFFFF0, {2, 0, 1}},
  };
  for (const auto& c : cases) {
    const std::string text = Reordered(EightByteRecords(c.address, kTwoLines), c.order);
    const Read read = ReadImageText(text);
    EXPECT_TRUE(read.report.ok()) << c.name << ": " << ::testing::PrintToString(Errors(read.report));
    EXPECT_EQ(read.listing, "10 A\n20 B\n") << c.name;
    // The start is the load address even when the lowest address in the file is $00000000, so the
    // reader follows the wrap and does not just pick the minimum.
    EXPECT_EQ(read.report.start, c.address) << c.name;
    // The end is compared as a 64-bit value: for $FFFFFFF8, the expected end is 0x100000010, one
    // byte past $FFFFFFFF plus 16.
    EXPECT_EQ(read.report.end, std::uint64_t{c.address} + kTwoLines.size()) << c.name;
    // Giving the start explicitly must list the same lines as letting the reader find it.
    EXPECT_EQ(Read(ReadImageText(text, c.address)).listing, "10 A\n20 B\n") << c.name;
  }
}

TEST(ImageReader, ADamagedImageAcrossTheWrapStartsAfterTheWidestGap) {
  // Line 20's record at $00000000 is lost: the lowest data is the end line.
  const auto records = testing::Records(EightByteRecords(0xFFFFFFF8, kTwoLines));
  const std::string text = records[2] + "\r\n" + records[0] + "\r\n" + testing::kS7Record;
  std::vector<std::string> lost;
  const Read read = ReadImageText(text, std::nullopt, &lost);
  EXPECT_EQ(read.report.start, 0xFFFFFFF8u);
  EXPECT_EQ(Errors(read.report), (std::vector<std::string>{"1: gap in the image: no data from $00000000 to $00000007"}));
  EXPECT_EQ(read.listing, "10 A\n");
  // The stretch's first record line is 0 because no record in the file holds any of $00000000 to
  // $00000007.
  EXPECT_EQ(lost, std::vector<std::string>{
                      "0: stored lines lost between line 10 and the end line: $00000000-$00000007, "
                      "no readable record holds them"});
}

TEST(ImageReader, DataWrittenTwiceThroughTheWrapIsAnOverlap) {
  // 16 bytes from $FFFFFFF8 reach $00000007; a record at $00000004 lands on them.
  const std::string wrapping = testing::S3Record(0xFFFFFFF8, std::string(16, 'x'));
  const std::string twice = testing::S3Record(0x00000004, "yyyy");
  // Both file orders are tried. In each, the overlap is expected on the "yyyy" record's line and
  // names the wrapping record's line, so blame does not depend on which record is read first.
  for (const auto& text : {wrapping + twice + testing::kS7Record, twice + wrapping + testing::kS7Record}) {
    const auto errors = Errors(ReadImageText(text).report);
    const std::string twiceLine = text.find(twice) == 0 ? "1" : "2";
    const std::string wrappingLine = twiceLine == "1" ? "2" : "1";
    const std::string overlap = twiceLine + ": data at $00000004 overlaps the data of line " + wrappingLine;
    // Only the presence of the overlap is checked, since these records form no valid program and
    // raise other errors too.
    EXPECT_NE(std::find(errors.begin(), errors.end(), overlap), errors.end()) << text;
  }
}

TEST(ImageReader, ErrorsPastTheCapAreCounted) {
  std::string garbage;
  // 1000 lines that are not S-records give 1000 record errors, plus two whole-file errors.
  for (int i = 0; i < 1000; ++i) garbage += "X\n";
  const ImageReport report = ReadImageText(garbage).report;
  EXPECT_EQ(report.errorCount, 1002u);  // 1000 records, no data, no termination
  // kShownErrors record errors are kept, the rest fold into one summary line, and the two
  // whole-file errors still follow it. The "900 more" text means kShownErrors must be 100.
  ASSERT_EQ(report.errors.size(), kShownErrors + 3);
  EXPECT_EQ(report.errors[kShownErrors - 1].line, kShownErrors);
  EXPECT_EQ(report.errors[kShownErrors].text, "900 more damaged records not shown");
  EXPECT_EQ(report.errors[kShownErrors + 1].text, "no data records");

  // Errors that follow from the records keep the lowest lines, whatever the
  // order they are found in: here, data placed twice, found by address
  // while the lines go down.
  std::string twice = testing::S3Record(0x1000, std::string(200, 'z'));
  for (std::uint32_t i = 0; i < 300; ++i) twice += testing::S3Record(0x1000 + 199 - i % 200, "q");
  const ImageReport overlaps = ReadImageText(twice).report;
  EXPECT_EQ(overlaps.errorCount, 302u);  // line 1's length byte, 300 overlaps, no termination
  // Here the cap keeps the first kShownErrors by file line, and the summary counts the 202 others,
  // the missing termination among them. Unlike the first part, no whole-file error is listed after
  // the summary.
  ASSERT_EQ(overlaps.errors.size(), kShownErrors + 1);
  for (std::size_t i = 0; i < kShownErrors; ++i) EXPECT_EQ(overlaps.errors[i].line, i + 1);
  EXPECT_EQ(overlaps.errors.back().text, "202 more errors not shown");
}

TEST(ImageReader, NotesALineBreakInAStoredText) {
  const std::string image = StoredLine(10, "A\nB\0\0\0\0"s) + StoredLine(20, "C\r\0"s) +
                            StoredLine(30, "\nD\0"s) + StoredLine(0, "\0\0\0"s);
  const Read read = ReadImageText(S3Records(0x10000, image));
  // A CR or LF in stored text is a note, not an error.
  EXPECT_TRUE(read.report.ok());
  std::vector<std::string> notes;
  for (const ImageNote& note : read.report.notes) notes.push_back(note.text());
  const std::string breaks = ": its text holds a CR or LF, which splits its listing in two lines";
  EXPECT_EQ(notes, (std::vector<std::string>{"line 10" + breaks, "line 20" + breaks, "line 30" + breaks}));
}

// Five stored lines, 100 to 140, one record each, then the end line.
std::vector<std::string> FiveLineRecords() {
  std::vector<std::string> records;
  std::uint32_t address = 0x10000;
  for (std::uint32_t n = 0; n < 5; ++n, address += 8) {
    records.push_back(testing::S3Record(address, StoredLine(100 + 10 * n, std::string(1, static_cast<char>('A' + n)) + "\0\0"s)));
  }
  records.push_back(testing::S3Record(address, StoredLine(0, "\0\0\0"s)));
  return records;
}

TEST(ImageReader, AForcedListingPicksUpAfterDamage) {
  const auto good = FiveLineRecords();
  // A length byte of 4 breaks the rule that it leaves 3 over when divided by 4, so the record
  // reads but its line cannot.
  const std::string badLength = testing::S3Record(0x10008, "\0\0\0\x6E\x04" "B\0\0"s);  // L = 4
  // The last four characters are replaced with "00\r\n", which the case expects to read as a
  // checksum failure and so as a lost record.
  const std::string badChecksum = good[1].substr(0, good[1].size() - 4) + "00\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> records;  // the S7 follows
    std::string listing;
    std::vector<std::string> lost;
  };
  auto with = [&](std::size_t index, const std::string& record) {
    auto records = good;
    records[index] = record;
    return records;
  };
  auto without = [&](std::size_t index) {
    auto records = good;
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(index));
    return records;
  };
  // The lost texts name the damaged record's file line when one was read but its line could not
  // be, and 0 when no readable record holds those bytes. A missing end line alone loses nothing.
  const std::vector<Case> cases = {
      {"sound", good, "100 A\n110 B\n120 C\n130 D\n140 E\n", {}},
      {"a record lost", without(1), "100 A\n120 C\n130 D\n140 E\n",
       {"0: stored lines lost between line 100 and line 120: $00010008-$0001000F, no readable record holds them"}},
      {"a checksum", with(1, badChecksum), "100 A\n120 C\n130 D\n140 E\n",
       {"0: stored lines lost between line 100 and line 120: $00010008-$0001000F, no readable record holds them"}},
      {"a length byte", with(1, badLength), "100 A\n120 C\n130 D\n140 E\n",
       {"2: stored lines lost between line 100 and line 120: $00010008-$0001000F, the record on line 2"}},
      {"the first line", with(0, testing::S3Record(0x10000, "\0\0\0d\x07"s)), "110 B\n120 C\n130 D\n140 E\n",
       {"1: stored lines lost before line 110: $00010000-$00010007, the record on line 1"}},
      {"the last line", with(4, testing::S3Record(0x10020, "\0\0\0\x8C\x04\0\0\0"s)), "100 A\n110 B\n120 C\n130 D\n",
       {"5: stored lines lost between line 130 and the end line: $00010020-$00010027, the record on line 5"}},
      {"the end line missing", without(5), "100 A\n110 B\n120 C\n130 D\n140 E\n", {}},
      {"nothing readable", {testing::S3Record(0x10000, "\xFF\xFF\xFF\xFF\xFF"s)}, "",
       {"1: no stored line can be read: $00010000-$00010004, the record on line 1"}},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& record : c.records) text += record;
    std::vector<std::string> lost;
    const Read read = ReadImageText(text + testing::kS7Record, std::nullopt, &lost);
    EXPECT_EQ(read.listing, c.listing) << c.name;
    EXPECT_EQ(lost, c.lost) << c.name;
  }
}

TEST(ImageReader, AForcedListingSaysEachStretchLost) {
  auto records = FiveLineRecords();
  // 130 is erased first so that index 1 still names 110; the reverse then puts the end line first
  // and the lines in falling address order.
  records.erase(records.begin() + 3);  // 130
  records.erase(records.begin() + 1);  // 110
  std::reverse(records.begin(), records.end());
  std::string text;
  for (const auto& record : records) text += record;
  std::vector<std::string> lost;
  const Read read = ReadImageText(text + testing::kS7Record, std::nullopt, &lost);
  EXPECT_EQ(read.listing, "100 A\n120 C\n140 E\n");
  // Stretches come in address order with their neighbouring readable lines, whatever order the
  // records sit in the file.
  EXPECT_EQ(lost, (std::vector<std::string>{
                      "0: stored lines lost between line 100 and line 120: $00010008-$0001000F, no readable record holds them",
                      "0: stored lines lost between line 120 and line 140: $00010018-$0001001F, no readable record holds them"}));
}

TEST(ImageReader, ListingRoundTripOfBuiltImages) {
  std::mt19937 random(20261216);
  for (int round = 0; round < 600; ++round) {
    // Up to 2047 random bytes steer testing::Choices, so each round builds a different image.
    std::string seed(static_cast<std::size_t>(random() % 2048), '\0');
    for (char& c : seed) c = static_cast<char>(random());
    testing::Choices choose(seed);
    const testing::BuiltImage image = testing::BuildImage(choose);
    const std::string fault = testing::ListingRoundTripFault(image);
    // The fault helpers return an empty string on success; otherwise the message, the round and
    // the image text are printed.
    ASSERT_EQ(fault, "") << "round " << round << ", image at " << Address(image.address) << ":\n" << image.Text();
    // Choices then also picks one record to drop, and salvaging without it must show no fault
    // either.
    const std::size_t dropped = choose.Below(image.records.size());
    ASSERT_EQ(testing::SalvageFault(image, dropped), "")
        << "round " << round << ", record " << dropped << " lost of:\n" << image.Text();
  }
}

TEST(ImageReader, ReadsOtherToolsLayout) {
  // The same image as S1 records of 4 bytes, out of order, with a header, a
  // count record and an S9.
  const std::string text =
      "S00600004844521B\n"
      "S107100800000014CC\n"  // 20 B at $1008
      "S10710000000000ADE\n"
      "S107100403410000A0\n"
      "S107100C0342000097\n"
      "S107101000000000D8\n"
      "S107101403000000D1\n"
      "S5030006F6\n"
      "S9030000FC\n";
  // The header, the count record and the S9 raise no error, and the out-of-order S1 records still
  // list in address order.
  const Read read = ReadImageText(text);
  EXPECT_TRUE(read.report.ok()) << ::testing::PrintToString(Errors(read.report));
  EXPECT_EQ(read.listing, "10 A\n20 B\n");
  EXPECT_EQ(read.report.start, 0x1000u);
  // A start that is not where the data starts.
  EXPECT_EQ(Errors(ReadImageText(text, 0x2000).report),
            std::vector<std::string>{"0: no data starts at the image's start $00002000"});
}

}  // namespace
}  // namespace tamso
