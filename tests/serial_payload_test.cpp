#include "serial/serial_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/source.h"
#include "image/image_reader.h"
#include "reference_splitter.h"

namespace tamso {
namespace {

TEST(RecordImage, ToldApartFromAProgramByItsFirstLine) {
  struct Case {
    std::string text;
    bool image;
  };
  const Case cases[] = {
      {"S00600004844521B\r\nS9030000FC\r\n", true},
      {"\r\n  \n\ts30D000100000000000003000000ee\n", true},  // blank lines, lower case
      {"S315000100000000000A17505249\r\n", true},             // damaged: the check will say so
      {"10 print \"S1\"\r\n", false},
      {"S1 = 5\r\n10 print S1\r\n", false},  // text without a number, then a program
      {"rem S0030000FC\n", false},
      {"S4\n", true},                    // a record without a count: the check will say so
      {"SX0300\n", false},
      {"S003000G\n", false},
      {"", false},
      {"\r\n\r\n", false},
      {"10 end\nS9030000FC\n", false},  // a record later on does not count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsRecordImage(c.text), c.image);
  }
}

// tamso-send takes a file for an image by its first line; --verify then
// reads that line as a record, damaged or not: both take the same lines so.
TEST(RecordImage, TheImageCheckReadsAsARecordEveryLineThatMakesAnImage) {
  const std::vector<std::string> lines = {
      "S9030000FC", " S9030000FC", "\tS9030000FC\t", "s9030000fc", "S9", "S5", "S12", "S4030000FC",
      "S9030000FG", "S1XYZ", "S 9030000FC", "S", "SX0300", "X9030000FC", "10 PRINT", "S9030000FC;",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    const std::string text = line + "\r\n";
    MemoryByteSource bytes(text);
    const ImageReport report = ImageReader(bytes).Check();
    bool readAsRecord = true;
    for (const auto& error : report.errors) {
      if (error.text == "not an S-record" || error.text == "not a hexadecimal digit in the record") readAsRecord = false;
    }
    EXPECT_EQ(IsRecordImage(text), readAsRecord);
  }
}

TEST(RecordImage, RecordsGoOutTrimmedWithCrLf) {
  EXPECT_EQ(RecordsForSending("S9030000FC"), "S9030000FC\r\n");
  EXPECT_EQ(RecordsForSending("\n S0030000FC \r\n\r\n\ts9030000fc\t\rS9030000FC\n\n"),
            "S0030000FC\r\ns9030000fc\r\nS9030000FC\r\n");
  EXPECT_EQ(RecordsForSending(" \n\r\n"), "");
}

std::string ReadAll(ByteSource& source) {
  std::string all;
  for (std::string_view block; !(block = source.Read()).empty();) all += block;
  return all;
}

// Whatever the pieces a read hands out, the text is told apart by its first
// line that is not blank, and every byte comes out again, in order.
TEST(RecordImage, ToldApartWhileStreamingAndEveryByteHandedOn) {
  struct Case {
    std::string text;
    bool image;
  };
  const Case cases[] = {
      {"S00600004844521B\r\nS9030000FC\r\n", true},
      {"\r\n \n\tS9030000FC", true},  // no line end at all
      {"\n\n10 print 1\nS9030000FC\n", false},
      {"; a comment\nS9030000FC\n", false},
      {std::string((1 << 20) + 1, '\n') + "S9030000FC\n", false},  // past the look-ahead: a text
      {"", false},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.text.substr(0, 40) + " in pieces of " + std::to_string(piece));
      testing::PiecewiseSource pieces(c.text, piece);
      LookaheadSource text(pieces);
      EXPECT_EQ(text.IsImage(), c.image);
      EXPECT_EQ(ReadAll(text), c.text);
    }
  }
}

TEST(RecordImage, RecordsGoOutTheSameFromAStream) {
  const std::string image = "\n S0030000FC \r\n\r\n\ts9030000fc\t\rS9030000FC\n\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    testing::PiecewiseSource pieces(image, piece);
    StringSink out;
    WriteRecordsForSending(pieces, out);
    EXPECT_EQ(out.Text(), RecordsForSending(image)) << piece;
  }
}

TEST(RecordSpool, CountsAndGivesBackWhatWasWritten) {
  std::string records;
  for (int i = 0; i < 20000; ++i) records += "S30D0001000C0000000003000000E2\r\n";
  RecordSpool spool;
  spool.Write(records.substr(0, 12345));
  spool.Write(records.substr(12345));
  EXPECT_EQ(spool.totals().bytes, records.size());
  EXPECT_EQ(spool.totals().lines, 20000u);
  EXPECT_EQ(ReadAll(spool.ReadBack()), records);
  EXPECT_EQ(ReadAll(spool.ReadBack()), records);  // again from the start

  // A copy taken on the way through is the same text.
  testing::PiecewiseSource pieces(records, 4096);
  StringSink copy;
  CopyingSource copying(pieces, copy);
  EXPECT_EQ(ReadAll(copying), records);
  EXPECT_EQ(copy.Text(), records);
}

}  // namespace
}  // namespace tamso
