/*
 * These tests cover the S-record encoder: the hex digit helpers, the rule for the stored length,
 * and the exact records written for given lines and start addresses. They also check the record
 * sizes, the lines that write nothing, end mode, and the sink's buffering. Output is checked
 * either as exact record strings or through Decode, which also verifies each record's count and
 * checksum. The core path (normalise, parse, EncodeProgramLine) is compared byte for byte with a
 * plain reference encoder over every text length from 0 to 260, over random bytes and over TAB and
 * end-of-text-mark cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "convert/normalise.h"
#include "records.h"
#include "reference_codec.h"
#include "convert/srecord.h"

namespace tamso {
namespace {

using testing::EncodeAll;
using testing::Records;

// Every encoding ends with this S7 record, after the end line's S3 record.
const std::string kEndRecord = "S70500000000FA";

TEST(HexDigit, MapsTheLowNibbleToUpperCaseDigits) {
  const std::string expected = "0123456789ABCDEF";
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(HexDigit(v), expected[v]) << v;
    // HexDigit uses only the low four bits, so 0xFA gives 'A'.
    EXPECT_EQ(HexDigit(v | 0xF0), expected[v]) << "high bits are ignored: " << v;
  }
}

TEST(HexValue, ReadsEitherCaseAndNothingElse) {
  const std::string upper = "0123456789ABCDEF", lower = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    // A character found in only one string gives npos for the other, and npos is the largest
    // size_t, so std::min picks the real index. The digits 0-9 sit at the same index in both
    // strings.
    const auto found = std::min(upper.find(static_cast<char>(c)), lower.find(static_cast<char>(c)));
    const int expected = found == std::string::npos ? -1 : static_cast<int>(found);
    EXPECT_EQ(HexValue(static_cast<char>(c)), expected) << c;
  }
}

// L is the smallest value with L % 4 == 3 that holds the text plus its NUL. For example, t = 2
// needs 3 bytes, giving 3; t = 3 needs 4 bytes, giving 7; t = 7 needs 8 bytes, giving 11.
TEST(StoredTextLength, LeavesThreeOverAndFitsTextAndNul) {
  struct Case { std::size_t text; unsigned length; };
  for (auto [text, length] : {Case{0, 3}, Case{2, 3}, Case{3, 7}, Case{6, 7}, Case{7, 11},
                              Case{10, 11}, Case{11, 15}, Case{27, 31}, Case{252, 255},
                              Case{254, 255}}) {
    EXPECT_EQ(StoredTextLength(text), length) << "t = " << text;
    EXPECT_EQ(StoredTextLength(text) % 4, 3u);
    EXPECT_GT(StoredTextLength(text), text);
  }
}

struct EncodeCase {
  const char* name;
  std::vector<std::string> lines;
  std::uint32_t address;
  // `records` are whole record strings without CR LF, in file order.
  std::vector<std::string> records;  // the end line's record and S7 included
};

class EncodeLineExamples : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeLineExamples, GivesExactlyTheseRecords) {
  EXPECT_EQ(EncodeAll(GetParam().lines, GetParam().address), GetParam().records);
}

// In the first case, `PRINT "HI"` has t = 10 and L = 11, so the 4-byte number, L and 11 bytes fill
// one 16-byte record at $10000. The end line then follows at $10010. In the second case t = 30 and
// L = 31 (0x1F), giving 36 bytes, cut as 16 + 16 + 4. In the wrap case, 16 bytes from $FFFFFFF8
// put the end line at $00000008. In the mark case, L is 7, as for a three-byte text, yet only B
// comes before the NULs.
INSTANTIATE_TEST_SUITE_P(
    Records, EncodeLineExamples,
    ::testing::Values(
        EncodeCase{"ShortLineFitsTheFirstRecord",
                   {"10 PRINT \"HI\""},
                   0x10000,
                   {"S315000100000000000A0B5052494E5420224849220052",
                    "S30D000100100000000003000000DE", kEndRecord}},
        EncodeCase{"LongLineIsCutInto11And16And4",
                   {"20 FOR I=1 TO 10:PRINT I*I:NEXT I"},
                   0x10000,
                   {"S31500010000000000141F464F5220493D3120544F2015",
                    "S3150001001031303A5052494E5420492A493A4E4558B0",
                    "S309000100205420490018", "S30D000100240000000003000000CA",
                    kEndRecord}},
        EncodeCase{"NoProgramLineGivesTheEndLineAlone",
                   {},
                   0x10000,
                   {"S30D000100000000000003000000EE", kEndRecord}},
        EncodeCase{"EndOfTextMarkCompletesTheStoredLineWithNuls",
                   {"10 A", "20 B\x1A" "C"},
                   0x10000,
                   {"S30D000100000000000A03410000A3",
                    "S3110001000800000014074200000000000088",
                    "S30D000100140000000003000000DA", kEndRecord}},
        EncodeCase{"AddressWrapsPastFFFFFFFF",
                   {"1 ABCDEFGHIJ"},  // t = 10, a stored line of 16 bytes
                   0xFFFFFFF8u,
                   {"S315FFFFFFF8000000010B4142434445464748494A0032",
                    "S30D000000080000000003000000E7", kEndRecord}},
        EncodeCase{"HighAddressIsWrittenAndSummedLikeAnyOther",
                   {"1 AB"},
                   0x80000010u,
                   {"S30D800000100000000103414200DB",
                    "S30D80000018000000000300000057", kEndRecord}}),
    [](const auto& info) { return std::string(info.param.name); });

// Decodes one S3 record into address and data, checking count and checksum.
struct DecodedRecord { std::uint32_t address; std::vector<unsigned> data; };
// The address is read from bytes 1 to 4, and the data is everything between the address and the
// checksum.
DecodedRecord Decode(const std::string& record) {
  EXPECT_EQ(record.substr(0, 2), "S3");
  std::vector<unsigned> bytes;
  for (std::size_t i = 2; i + 1 < record.size(); i += 2) {
    bytes.push_back(static_cast<unsigned>(std::stoul(record.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(bytes.at(0), bytes.size() - 1) << record;
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
  EXPECT_EQ((~sum) & 0xFF, bytes.back()) << record;
  DecodedRecord decoded{};
  for (int i = 1; i <= 4; ++i) decoded.address = decoded.address << 8 | bytes[i];
  decoded.data.assign(bytes.begin() + 5, bytes.end() - 1);
  return decoded;
}

// The first record of a stored line carries the 5 header bytes and up to 11 text bytes. For
// example, t = 11 gives L = 15, so 20 bytes are split as 16 + 4, while t = 1 gives L = 3, so 8
// bytes fit one record. The records after the data records are the end line and the S7.
TEST(EncodeLine, RecordSizesFollowTheTextLength) {
  struct Case { std::size_t text; std::vector<std::size_t> dataBytes; };
  for (const auto& [text, dataBytes] :
       {Case{1, {8}}, Case{10, {16}}, Case{11, {16, 4}}, Case{27, {16, 16, 4}},
        Case{254, {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 4}}}) {
    const auto records = EncodeAll({"1" + std::string(text, 'X')}, 0x10000);
    ASSERT_EQ(records.size(), dataBytes.size() + 2) << "t = " << text;
    std::uint32_t address = 0x10000;
    for (std::size_t i = 0; i < dataBytes.size(); ++i) {
      const auto decoded = Decode(records[i]);
      EXPECT_EQ(decoded.address, address) << "t = " << text << " record " << i;
      EXPECT_EQ(decoded.data.size(), dataBytes[i]) << "t = " << text << " record " << i;
      address += static_cast<std::uint32_t>(decoded.data.size());
    }
    // The end line's record must start at the address just after the last data byte.
    EXPECT_EQ(Decode(records[dataBytes.size()]).address, address);
  }
}

TEST(EncodeLine, WritesNothingForLinesThatAreNoProgramLines) {
  // None of these is a program line: a line with no leading digit, a line with a blank before the
  // number, or a number with no text after the blanks or TAB. Each writes nothing and leaves the
  // address as it was.
  for (const char* line : {"", "rem no number", "'comment", "A=1", " 10 A", "5", "5   ", "5\t"}) {
    StringSink sink;
    ConversionState state{&sink, 0x1234, false};
    EncodeLine(line, false, state);
    EXPECT_EQ(sink.Text(), "") << line;
    EXPECT_EQ(state.address, 0x1234u) << line;
    EXPECT_FALSE(state.endOfText);
  }
}

TEST(EncodeLine, EndModeWritesTheEndLineAndTermination) {
  StringSink sink;
  ConversionState state{&sink, 0x10000, false};
  EncodeLine({}, true, state);
  EXPECT_EQ(sink.Text(), "S30D000100000000000003000000EE\r\nS70500000000FA\r\n");
  // The end line is 8 bytes, so the address moves on by 8.
  EXPECT_EQ(state.address, 0x10008u);
}

struct StoredCase { const char* line; std::uint32_t number; std::vector<unsigned> text; };

// The cases show that leading zeros are dropped and that no separator is needed. They also show a
// TAB serving as the separator, and 4294967296 stored as 0, the number taken modulo 2^32. A
// two-byte text such as 0x82 0xA0 gives L = 3 with a single NUL.
TEST(EncodeLine, LineNumberSeparatorAndTextBytes) {
  const std::vector<StoredCase> cases = {
      {"0010 A=1", 10, {'A', '=', '1', 0, 0, 0, 0}},
      {"10PRINT", 10, {'P', 'R', 'I', 'N', 'T', 0, 0}},
      {"10\tA=1", 10, {'A', '=', '1', 0, 0, 0, 0}},
      {"10 A=1\tB", 10, {'A', '=', '1', ' ', 'B', 0, 0}},  // an inner TAB is placed as a blank
      {"10 \x82\xA0", 10, {0x82, 0xA0, 0}},
      {"10 \x1A" "A", 10, {'A', 0, 0}},                     // a mark right after the number is a blank
      {"4294967296 A", 0, {'A', 0, 0}},
      {"4294967295 A", 0xFFFFFFFFu, {'A', 0, 0}},
      {"0 A", 0, {'A', 0, 0}},
      {"10 \"a\tb\"", 10, {'"', 'a', ' ', 'b', '"', 0, 0}},
  };
  for (const auto& c : cases) {
    // A short line at address 0 gives one data record, then the end line and the S7.
    const auto records = EncodeAll({c.line}, 0);
    ASSERT_EQ(records.size(), 3u) << c.line;
    const auto data = Decode(records[0]).data;
    ASSERT_GE(data.size(), 5u);
    EXPECT_EQ(data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3], c.number) << c.line;
    EXPECT_EQ(data[4], c.text.size()) << c.line;
    EXPECT_EQ(std::vector<unsigned>(data.begin() + 5, data.end()), c.text) << c.line;
  }
}

TEST(EncodeLine, LongestLinesFillTheLengthByte) {
  // "1" and 254 letters: t = 254, L = 255, one NUL.
  const auto records = EncodeAll({"1" + std::string(254, 'Q')}, 0);
  std::vector<unsigned> stored;
  for (std::size_t i = 0; i + 2 < records.size(); ++i) {
    const auto data = Decode(records[i]).data;
    stored.insert(stored.end(), data.begin(), data.end());
  }
  // The stored line is the 5 header bytes plus L = 255 text bytes, 260 in all. Starting at 0, this
  // puts the end line at address 260.
  ASSERT_EQ(stored.size(), 260u);
  EXPECT_EQ(stored[4], 255u);
  EXPECT_EQ(stored[258], unsigned{'Q'});
  EXPECT_EQ(stored[259], 0u);
  EXPECT_EQ(Decode(records[records.size() - 2]).address, 260u);
}

TEST(ParseProgramLine, FindsNumberAndText) {
  const auto parsed = ParseProgramLine("120 \t PRINT I");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->number, 120u);
  EXPECT_EQ(parsed->text, "PRINT I");
  // textStart is 6 because the blanks and TAB in "120 \t " are skipped.
  EXPECT_EQ(parsed->textStart, 6u);
  EXPECT_FALSE(ParseProgramLine("120  "));
  EXPECT_FALSE(ParseProgramLine("X120 A"));
}

// The core's encoder against the plain reference, for lines as the
// conversion hands them over: normalised, then parsed.
std::string EncodeNormalised(const std::vector<std::string>& lines, std::uint32_t address) {
  StringSink sink;
  ConversionState state{&sink, address, false};
  NormalisedLine normalised;
  for (const auto& line : lines) {
    NormaliseLine(line, normalised);
    if (const auto program = ParseProgramLine(normalised)) EncodeProgramLine(*program, state);
    // This stops at the end-of-text mark, just as EncodeByReference does, so both sides see the
    // same lines.
    if (state.endOfText) break;
  }
  EncodeLine({}, true, state);
  return sink.Text();
}

std::string EncodeByReference(const std::vector<std::string>& lines, std::uint32_t address) {
  reference::Encoder encoder;
  encoder.address = address;
  for (const auto& line : lines) {
    encoder.Line(reference::Normalise(line).text);
    if (encoder.endOfText) break;
  }
  encoder.End();
  return encoder.text;
}

TEST(EncodeProgramLine, GivesTheReferenceRecordsForEveryTextLengthAndByte) {
  // The fixed seed makes every run test the same texts.
  std::mt19937 random(77);
  // The addresses include zero, two that wrap past $FFFFFFFF, one off the 4-byte phase ($FFFFFF03)
  // and one just below $80000000.
  for (std::uint32_t address : {0x10000u, 0u, 0xFFFFFFF0u, 0xFFFFFF00u + 3, 0x7FFFFFF9u}) {
    std::vector<std::string> lines;
    for (std::size_t size = 0; size <= 260; ++size) {
      std::string text(size, 'A');
      // Any byte but the ones the normaliser or the parser act on.
      for (char& c : text) {
        do c = static_cast<char>(random());
        while (c == '\0' || c == '"' || c == '\'' || c == '\t' || c == '\x1A' ||
               (c >= 'a' && c <= 'z'));
      }
      // The line numbers rise in steps of 10. Sizes up to 260 reach past the 255-byte cut, and
      // size 0 gives a number with no text.
      lines.push_back(std::to_string(size * 10) + " " + text);
    }
    EXPECT_EQ(EncodeNormalised(lines, address), EncodeByReference(lines, address))
        << "address " << address;
  }
}

// TAB and the end-of-text mark are told to the encoder by the normaliser;
// between number and text both are blanks, after that a TAB is stored as a
// blank and a mark ends the conversion.
TEST(EncodeProgramLine, GivesTheReferenceRecordsForTabsAndMarks) {
  const std::vector<std::vector<std::string>> sources = {
      {"10 A\tB", "20 C"},
      {"10\tA", "20\t\tB\tC\t"},
      {"10 \x1A" "A", "20 B"},
      {"10 \x1A" "A\x1A" "B", "20 C"},
      {"10 \t\x1A\tA\tB\x1A" "C\tD", "20 E"},
      {"10 \"a\tb\x1A\"", "20 F"},
      {"10 A ' \t\x1A", "20 G"},  // in the comment: neither is stored
      {"10 " + std::string(250, 'h') + "\t\x1A", "20 I"},  // past the 255-byte cut
      {"10 " + std::string(13, 'j') + "\t" + std::string(20, 'k') + "\x1A", "20 L"},
  };
  for (const auto& lines : sources) {
    EXPECT_EQ(EncodeNormalised(lines, 0x10000), EncodeByReference(lines, 0x10000))
        << ::testing::PrintToString(lines);
  }
}

// Writes only when handed a chunk, and keeps each chunk's size.
class ChunkSink final : public OutputSink {
 public:
  std::string text;
  std::vector<std::size_t> chunks;

 protected:
  // The sink calls Deliver with each chunk it hands on. Both the text and the chunk's size are
  // kept, so that chunk boundaries can be checked.
  void Deliver(std::string_view chunk) override {
    text.append(chunk);
    chunks.push_back(chunk.size());
  }
};

// Records are formatted in the sink's own buffer: when it fills, what is in
// it goes on first, and every record arrives whole, in order.
TEST(EncodeProgramLine, FillsTheSinkBufferAndHandsItOnBetweenStoredLines) {
  std::vector<std::string> lines;
  // There are 2000 lines with texts of up to 254 bytes, enough output to fill the sink's buffer
  // several times.
  for (int i = 1; i <= 2000; ++i) lines.push_back(std::to_string(i) + " " + std::string(i % 255, 'Q'));
  ChunkSink sink;
  ConversionState state{&sink, 0x10000, false};
  for (const auto& line : lines) EncodeLine(line, false, state);
  EncodeLine({}, true, state);
  // Flush hands on whatever is still buffered, so `text` is complete before it is compared.
  sink.Flush();
  EXPECT_EQ(sink.text, EncodeByReference(lines, 0x10000));
  ASSERT_GT(sink.chunks.size(), 2u) << "the output should not fit one buffer";
  std::size_t offset = 0;
  // Every chunk must end on CR LF, so no record is split between chunks.
  for (std::size_t size : sink.chunks) {
    offset += size;
    EXPECT_EQ(sink.text.substr(offset - 2, 2), "\r\n") << "a chunk ends inside a record";
  }
}

// Plain writes and in-place records mix in order.
TEST(OutputSink, WritesAndReservedTextKeepTheirOrder) {
  StringSink sink;
  sink.Write("ab");
  char* out = sink.Reserve(4);
  std::memcpy(out, "cdXY", 4);
  // Committing at out + 2 keeps only the first two reserved bytes. The rest of the reservation is
  // dropped, and the next Write follows straight after them.
  sink.CommitReserved(out + 2);  // only "cd" is kept
  sink.Write("e");
  EXPECT_EQ(sink.Text(), "abcde");
}

}  // namespace
}  // namespace tamso
