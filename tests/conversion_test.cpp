#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion.h"
#include "records.h"

namespace tamso {
namespace {

using testing::ConvertToText;
using testing::Records;
using Kind = Warning::Kind;

TEST(ConvertLines, FiveLineExample) {
  const std::vector<std::string> lines = {"10 print \"Hello, world\"", "20 goto 10 ' loop", "",
                                          "rem no number", "30\tA=1"};
  EXPECT_EQ(ConvertToText(lines),
            "S315000100000000000A175052494E54202248656C6C74\r\n"
            "S311000100106F2C20776F726C6422000000D8\r\n"
            "S3150001001C000000140B474F544F20313020000000D4\r\n"
            "S3110001002C0000001E07413D3100000000ED\r\n"
            "S30D000100380000000003000000B6\r\n"
            "S70500000000FA\r\n");
}

TEST(ConvertLines, StopsAtTheEndOfTextMarkAndClosesTheImage) {
  std::vector<Warning> warnings;
  EXPECT_EQ(Records(ConvertToText({"10 A", "20 B\x1A" "C", "30 D"}, "$10000", &warnings)),
            (std::vector<std::string>{"S30D000100000000000A03410000A3",
                                      "S3110001000800000014074200000000000088",
                                      "S30D000100140000000003000000DA", "S70500000000FA"}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].kind, Kind::StoppedAtMark);
  EXPECT_EQ(warnings[0].line, 2u);
  // A mark at either end of a line is trimmed away like a blank.
  EXPECT_EQ(ConvertToText({"10 A\x1A", "\x1A" "20 B"}), ConvertToText({"10 A", "20 B"}));
}

TEST(ConvertLines, TrimsBytesUpTo0x20AtBothEnds) {
  EXPECT_EQ(ConvertToText({"  10 print 1  "}), ConvertToText({"10 print 1"}));
  EXPECT_EQ(ConvertToText({"\t\r\x01 10 print 1\x7F\x1F"}), ConvertToText({"10 print 1\x7F"}));
  using namespace std::string_view_literals;
  EXPECT_EQ(TrimLine(" \t\x00\x20 a b \x1A\x00"sv), "a b");
  EXPECT_EQ(TrimLine(" \x82\xA0 "), "\x82\xA0");
}

TEST(ConvertLines, ALongLineIsCutTo255BytesBeforeEncoding) {
  // "10 " and 300 letters: the normaliser keeps 255 bytes, so t = 252 and
  // L = 255 with three NULs.
  const auto records = Records(ConvertToText({"10 " + std::string(300, 'a')}));
  ASSERT_EQ(records.size(), 19u);
  EXPECT_EQ(records[0].substr(0, 24), "S315000100000000000AFF41");
  // The last text record: 4 bytes, one letter and the three NULs.
  EXPECT_EQ(records[16].substr(0, 20), "S3090001010041000000");
  EXPECT_EQ(records[17].substr(0, 12), "S30D00010104");
}

TEST(ConvertLines, ASourceWithoutProgramLinesGivesTheEndLineAlone) {
  EXPECT_EQ(ConvertToText({"rem one", "", "' two", "  "}, "$2000"),
            "S30D000020000000000003000000CF\r\nS70500000000FA\r\n");
}

TEST(ConvertLines, NothingCarriesOverBetweenRuns) {
  const std::vector<std::string> lines = {"10 A", "20 B\x1A", "30 C\x1A" "D", "40 E"};
  EXPECT_EQ(ConvertToText(lines, "$40"), ConvertToText(lines, "$40"));
}

TEST(DestinationAddress, ReadsHexAndSignedDecimal) {
  struct Case { const char* text; std::uint32_t address; };
  for (const auto& [text, address] : {
           Case{"$10000", 0x10000}, Case{"65536", 0x10000}, Case{"10000", 0x2710},
           Case{"  $1F", 0x1F}, Case{"$ff", 0xFF}, Case{"$00000000010000", 0x10000},
           Case{"$FFFFFFFF", 0xFFFFFFFFu}, Case{"-1", 0xFFFFFFFFu}, Case{"+5", 5},
           Case{"0", 0}, Case{"2147483647", 0x7FFFFFFFu}, Case{"-2147483647", 0x80000001u},
           Case{"$80000000", 0x80000000u},
       }) {
    EXPECT_EQ(ParseDestinationAddress(text), address) << text;
    EXPECT_EQ(DestinationAddress(text), address) << text;
  }
}

TEST(DestinationAddress, AnyOtherTextGivesTheDefaultAndAWarning) {
  for (const char* text : {"abc", "", " ", "$10000 ", "-2147483648", "2147483648", "0x10", "-$10",
                           "$+10", "$-1", "$100000000", "$", "+", "-", "+-1", "\t10", "1 2",
                           "10h", "$1G", "99999999999999999999999"}) {
    EXPECT_FALSE(ParseDestinationAddress(text)) << text;
    EXPECT_EQ(DestinationAddress(text), kDefaultDestinationAddress) << text;
    std::vector<Warning> warnings;
    EXPECT_EQ(ConvertToText({"10 A"}, text, &warnings), ConvertToText({"10 A"}, "$10000"));
    ASSERT_EQ(warnings.size(), 1u) << text;
    EXPECT_EQ(warnings[0].kind, Kind::InvalidAddress);
    EXPECT_EQ(warnings[0].line, 0u);
  }
}

TEST(ConvertLines, WarnsOfWhatTheUserMayNotExpect) {
  struct Expected { Kind kind; std::size_t line; };
  struct Case { std::vector<std::string> lines; std::vector<Expected> warnings; };
  const std::string longLine = "10 PRINT " + std::string(300, 'X');
  for (const auto& c : std::vector<Case>{
           {{"10 A", "", "' comment", "5", "20 B"}, {}},  // nothing unusual
           {{"10 A", "print 1", "  x", "20 B"}, {{Kind::NoLineNumber, 2}, {Kind::NoLineNumber, 3}}},
           {{longLine}, {{Kind::LineCut, 1}}},
           {{"10 A ' " + std::string(300, 'c')}, {}},  // only the comment was cut
           {{"rem " + std::string(300, 'c')}, {{Kind::NoLineNumber, 1}}},
           {{"10 A", "30 B", "20 C", "20 D", "40 E"},
            {{Kind::NotAscending, 3}, {Kind::NotAscending, 4}}},
           {{"10 A", "20 B\x1A" "C", "5 D", "x"}, {{Kind::StoppedAtMark, 2}}},
       }) {
    std::vector<Warning> warnings;
    ConvertToText(c.lines, "$10000", &warnings);
    ASSERT_EQ(warnings.size(), c.warnings.size()) << ::testing::PrintToString(c.lines);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i].kind, c.warnings[i].kind) << warnings[i].text;
      EXPECT_EQ(warnings[i].line, c.warnings[i].line) << warnings[i].text;
      EXPECT_FALSE(warnings[i].text.empty());
    }
  }
}


TEST(ConvertLines, ReportsWhatWasStored) {
  const std::vector<std::string> lines = {"10 A", "x", "20 " + std::string(300, 'B'), "30 C\x1A" "D"};
  VectorLineSource source(lines);
  StringSink sink;
  const auto report = ConvertLines(source, "$100", sink);
  EXPECT_EQ(report.storedLines, 3u);
  EXPECT_EQ(report.warnings, 3u);
  EXPECT_TRUE(report.incomplete);
  EXPECT_EQ(report.start, 0x100u);
  EXPECT_EQ(report.end, 0x100u + 8 + 260 + 12 + 8);
}

}  // namespace
}  // namespace tamso
