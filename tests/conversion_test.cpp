/*
 * Checks how source lines become a Motorola S-record image: trimming and cutting lines, stopping
 * at the end-of-text mark or a NUL, line numbers past 32 bits, reading the destination address,
 * and the warnings and report of each run. Most tests hand a vector of lines to ConvertToText and
 * split its text with Records. ConvertBytes instead sends raw bytes through MemoryByteSource and
 * SplitLineSource first, so byte-level cases meet the line splitting before the conversion.
 * Warnings come back through the onWarning callback of ConversionOptions, and ConversionReport
 * carries the counts, addresses and validity flags.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convert/conversion.h"
#include "records.h"

namespace tamso {
namespace {

using testing::ConvertToText;
using testing::Records;
using Kind = Warning::Kind;

// Each stored line is a 4-byte big-endian number, a length byte L and L bytes of text and NULs;
// the entry 5+L is the next multiple of 4 with at least one NUL. "goto 10 ' loop" becomes "GOTO 10
// ", 8 bytes, so L = 11 and the entry is 16. A new entry starts a new record of at most 16 data
// bytes. The unnumbered lines give nothing, and an end line numbered 0 closes the image.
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
  // The 260-byte entry fills 16 records of 16 bytes (256) and 4 bytes of a 17th at 0x10100; the
  // end line and S7 make 19. The letters come out as 0x41.
  ASSERT_EQ(records.size(), 19u);
  EXPECT_EQ(records[0].substr(0, 24), "S315000100000000000AFF41");
  // The last text record: 4 bytes, one letter and the three NULs.
  EXPECT_EQ(records[16].substr(0, 20), "S3090001010041000000");
  EXPECT_EQ(records[17].substr(0, 12), "S30D00010104");
}

TEST(ConvertLines, ASourceWithoutProgramLinesGivesTheEndLineAlone) {
  // The end line then sits at the destination address itself, $2000 here.
  EXPECT_EQ(ConvertToText({"rem one", "", "' two", "  "}, "$2000"),
            "S30D000020000000000003000000CF\r\nS70500000000FA\r\n");
}

// Converts source bytes as the command line and the window do: split, then converted.
std::string ConvertBytes(std::string_view bytes, std::vector<Warning>* warnings = nullptr) {
  MemoryByteSource source(bytes);
  SplitLineSource lines(source);
  StringSink sink;
  ConversionOptions options;
  // The lambda copies the pointer, so the caller's vector receives each warning in the order it is
  // raised.
  if (warnings) options.onWarning = [warnings](const Warning& w) { warnings->push_back(w); };
  ConvertLines(lines, "$10000", sink, options);
  return sink.Text();
}

TEST(ConvertLines, NothingCarriesOverBetweenRuns) {
  // Sources that end every way a conversion can: at a mark inside a line, at
  // a NUL, after a cut line, after a warning. Each must give, run beside the
  // others at the same time and after them, what it gives alone.
  using namespace std::string_literals;
  // The second source carries an embedded NUL, which only the s literal keeps in the string.
  const std::vector<std::string> sources = {
      "10 A\n20 B\x1A" "C\n30 D\n", "10 \"open literal\n20 b\0 30 c\n"s,
      "10 " + std::string(300, 'x') + "\n20 y", "x\n5 q\n3 r ' note\n",
      "\xEF\xBB\xBF" "10 ok\r\n",
  };
  std::vector<std::string> alone;
  for (const auto& source : sources) alone.push_back(ConvertBytes(source));
  // Adjacent outputs must differ, or a result taken from a neighbour's run could go unnoticed.
  for (std::size_t i = 0; i + 1 < alone.size(); ++i) ASSERT_NE(alone[i], alone[i + 1]);
  // Twenty rounds of five threads, each converting its own source twenty times; every thread
  // writes only its own slot of together.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> together(sources.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int again = 0; again < 20; ++again) together[i] = ConvertBytes(sources[i]);
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(together, alone) << "round " << round;
  }
  // Runs alone once more, in reverse order, after the threaded rounds, to show nothing was left
  // behind.
  for (std::size_t i = sources.size(); i-- > 0;) EXPECT_EQ(ConvertBytes(sources[i]), alone[i]);
}

TEST(ConvertLines, WarnsOfTheNulThatEndsTheText) {
  using namespace std::string_literals;
  struct Case { std::string text; std::string output; std::size_t line; std::string message; };
  const std::string utf16 = "\xFF\xFE" "1\0" "0\0" " \0" "A\0" "\n\0"s;
  for (const auto& c : {
           Case{"10 a\n20 b\0 30 c\n40 d\n"s, "10 a\n20 b", 2,
                "NUL byte: the text ends here; the 11 bytes after it are not read"},
           Case{"10 a\n\0\0"s, "10 a", 2, "NUL byte: the text ends here; the byte after it is not read"},
           Case{utf16, "\xFF\xFE" "1", 1,
                "NUL byte: the text ends here; the 8 bytes after it are not read "
                "(the text looks like UTF-16: save it as UTF-8 first)"},
       }) {
    std::vector<Warning> warnings;
    EXPECT_EQ(ConvertBytes(c.text, &warnings), ConvertBytes(c.output));
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back().kind, Kind::StoppedAtNul);
    EXPECT_EQ(warnings.back().line, c.line);
    EXPECT_EQ(warnings.back().text, c.message);
    EXPECT_TRUE(MeansIncompleteImage(warnings.back().kind));
  }
  // Nothing after the NUL, or a mark that stopped before it: nothing was lost to it.
  for (const std::string& text : {"10 a\n\0"s, "10 a\0"s, "10 a\x1A" "b\n20 b\0c"s}) {
    std::vector<Warning> warnings;
    ConvertBytes(text, &warnings);
    for (const auto& warning : warnings) EXPECT_NE(warning.kind, Kind::StoppedAtNul) << warning.text;
  }
}

TEST(ConvertLines, AByteOrderMarkDoesNotCostLine1) {
  std::vector<Warning> warnings;
  EXPECT_EQ(ConvertBytes("\xEF\xBB\xBF" "10 print 1\r\n20 end\r\n", &warnings),
            ConvertToText({"10 print 1", "20 end"}));
  EXPECT_TRUE(warnings.empty());
}

TEST(ConvertLines, WarnsOfLineNumbersPast32Bits) {
  struct Case { std::string number; std::optional<std::string> message; std::string stored; };
  // The stored number is the written one modulo 2^32: 4294967306 is 2^32 + 10 and gives 10,
  // 9999999999 minus 2 * 2^32 gives 1410065407, and even 2^64 + 10 gives 10. Leading zeros do not
  // count against the width, but the message keeps the number as written.
  for (const auto& c : std::vector<Case>{
           {"4294967295", {}, "4294967295"},
           {"0004294967295", {}, "4294967295"},
           {"4294967296", "line number 4294967296 does not fit in 32 bits; stored as 0", "0"},
           {"4294967306", "line number 4294967306 does not fit in 32 bits; stored as 10", "10"},
           {"04294967306", "line number 04294967306 does not fit in 32 bits; stored as 10", "10"},
           {"9999999999", "line number 9999999999 does not fit in 32 bits; stored as 1410065407",
            "1410065407"},
           {"18446744073709551626", "line number 18446744073709551626 does not fit in 32 bits; stored as 10", "10"},
       }) {
    std::vector<Warning> warnings;
    const std::string output = ConvertToText({c.number + " b"}, "$10000", &warnings);
    EXPECT_EQ(output, ConvertToText({c.stored + " b"})) << c.number;
    if (!c.message) {
      EXPECT_TRUE(warnings.empty()) << c.number;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.number;
    EXPECT_EQ(warnings[0].kind, Kind::NumberTooLarge);
    EXPECT_EQ(warnings[0].line, 1u);
    EXPECT_EQ(warnings[0].text, *c.message);
    EXPECT_FALSE(MeansIncompleteImage(warnings[0].kind));
  }
  // The stored number is what "does not ascend" compares.
  std::vector<Warning> warnings;
  // 4294967306 is stored as 10, which is above 5, so no NotAscending warning joins the one for its
  // size.
  ConvertToText({"5 a", "4294967306 b"}, "$10000", &warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].kind, Kind::NumberTooLarge);
}

TEST(ConvertLines, WarnsOnlyWhereTheReadCutLostStoredText) {
  const std::string blanks(5000, ' ');
  const std::string comment(5000, 'c');
  struct Case { std::string line; std::optional<std::string> message; std::string stored; };
  // Lines past 4096 bytes are only partly read, so the cases tell apart text lost from the image
  // and text that would not have been stored anyway.
  const char* kNotRead = "line longer than 4096 bytes; its text past byte 4096 is not read";
  const std::string kNotStored = std::string(kNotRead) + ", and no line is stored";
  for (const auto& c : std::vector<Case>{
           {"10 PRINT 1 '" + comment, {}, "10 PRINT 1 '"},  // only comment past the cut
           {"10 PRINT 1" + blanks, {}, "10 PRINT 1"},     // only blanks
           {"10 PRINT 1" + blanks + "\t\x1A", {}, "10 PRINT 1"},
           {blanks + "' note", {}, ""},
           {"40 C" + blanks + "D", kNotRead, "40 C"},
           // Blanks and then a comment past the cut: the blanks only pad the line.
           {"40 C" + blanks + "' note", {}, "40 C"},
           {"40 C" + blanks + "'" + comment, {}, "40 C"},
           // A comment right at the cut, with or without a blank before it: nothing lost.
           {std::string(4092, ' ') + "40 C' note", {}, "40 C"},
           {std::string(4091, ' ') + "40 C ' note", {}, "40 C"},
           {std::string(4092, ' ') + "40 C ' note", {}, "40 C"},
           // An apostrophe inside a literal is no comment.
           {std::string(4091, ' ') + "40 \"C' in a literal\"", kNotRead, "40 \"C"},
           {"40 \"C" + blanks + "' in a literal\"", kNotRead, "40 \"C"},
           {"40 \"C\"" + blanks + "' note", {}, "40 \"C\""},
           {"40 C" + blanks + "\"'\"", kNotRead, "40 C"},
           {"40 \"C" + blanks + "D", kNotRead, "40 \"C"},
           {blanks + "10 PRINT \"LOST\"", kNotStored, ""},
           {"10" + std::string(4094, ' ') + "text", kNotStored, ""},
           {"10" + std::string(300, ' ') + "PRINT",
            "line longer than 255 bytes; the rest of its text is not stored, and no line is stored", ""},
           {"10 " + std::string(5000, 'x'), "line longer than 255 bytes; the rest of its text is not stored",
            "10 " + std::string(252, 'x')},
       }) {
    SCOPED_TRACE(std::to_string(c.line.size()) + " bytes ending \"" +
                 c.line.substr(c.line.size() - std::min<std::size_t>(c.line.size(), 20)) + "\"");
    std::vector<Warning> warnings;
    // The bytes go through ConvertBytes so the line is split from raw input and the 4096-byte read
    // limit applies.
    EXPECT_EQ(ConvertBytes(c.line + "\n", &warnings), ConvertToText({c.stored}));
    if (!c.message) {
      EXPECT_TRUE(warnings.empty()) << warnings.front().text;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].kind, Kind::LineCut);
    EXPECT_EQ(warnings[0].text, *c.message);
  }
}

TEST(ConvertLines, A255ByteCutBeforeACommentLosesNothing) {
  // "10 " and 252 letters make exactly 255 bytes, so whatever follows starts at byte 256.
  const std::string text = "10 " + std::string(252, 'a');
  for (const auto& [line, warns] : std::vector<std::pair<std::string, bool>>{
           {text + "' note", false},
           {text + " ' note", true},        // the blank would be stored
           {"10 \"" + std::string(251, 'a') + "' x", true},  // inside a literal
           {"10 \"\"" + std::string(250, 'a') + "' x", false},
       }) {
    std::vector<Warning> warnings;
    ConvertToText({line}, "$10000", &warnings);
    EXPECT_EQ(!warnings.empty(), warns) << line;
  }
}

TEST(DestinationAddress, ReadsHexAndSignedDecimal) {
  struct Case { const char* text; std::uint32_t address; };
  for (const auto& [text, address] : {
           // "$" takes hexadecimal in either case, with any number of leading zeros but at most 8
           // significant digits. Plain text is signed decimal from -2147483647 to 2147483647, and
           // a negative value is stored as its 32-bit two's complement: -1 is 0xFFFFFFFF.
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
  // Leading spaces pass but a tab does not; trailing blanks, -2147483648, a sign after "$", "0x"
  // and any text left over all fail.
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

// The rule both front ends read a given address by: the conversion's own,
// and 0x hexadecimal as well.
TEST(UserAddress, ReadsHexDollarDecimalAndZeroX) {
  struct Case { const char* text; std::optional<std::uint32_t> address; bool outOfRange; };
  for (const auto& [text, address, outOfRange] : {
           // outOfRange is true only for the hexadecimal texts that are well formed but exceed 32
           // bits; every other failure leaves it false.
           Case{"0x8000", 0x8000, false}, Case{"0X8000", 0x8000, false},
           Case{"  0x1f", 0x1F, false}, Case{"0xFFFFFFFF", 0xFFFFFFFFu, false},
           Case{"$8000", 0x8000, false}, Case{"32768", 0x8000, false}, Case{"-1", 0xFFFFFFFFu, false},
           Case{"0x100000000", std::nullopt, true}, Case{"$100000000", std::nullopt, true},
           Case{"0x", std::nullopt, false}, Case{"0x-1", std::nullopt, false},
           Case{"0x8000 ", std::nullopt, false}, Case{"$8000 ", std::nullopt, false},
           Case{"nonsense", std::nullopt, false}, Case{"\t0x10", std::nullopt, false},
           Case{"-0x10", std::nullopt, false}, Case{"0x0x1", std::nullopt, false},
       }) {
    const AddressReading reading = ReadUserAddress(text);
    EXPECT_EQ(reading.value, address) << text;
    EXPECT_EQ(reading.outOfRange, outOfRange) << text;
    // What the conversion is handed converts at that address, or warns and
    // uses the default.
    std::vector<Warning> warnings;
    // ConversionAddressText returns a text ParseDestinationAddress accepts when the reading
    // succeeds, and the text unchanged when it fails, so the conversion itself then warns and
    // falls back.
    const std::string converted = ConvertToText({"10 A"}, ConversionAddressText(text), &warnings);
    if (address) {
      EXPECT_EQ(ParseDestinationAddress(ConversionAddressText(text)), address) << text;
      EXPECT_TRUE(warnings.empty()) << text;
    } else {
      EXPECT_EQ(ConversionAddressText(text), text);
      EXPECT_EQ(converted, ConvertToText({"10 A"}, "$10000")) << text;
      ASSERT_EQ(warnings.size(), 1u) << text;
      EXPECT_EQ(warnings[0].kind, Kind::InvalidAddress);
    }
  }
}

TEST(ConvertLines, ReportsAnInvalidResult) {
  struct Case { std::vector<std::string> lines; const char* address; bool invalid; };
  // A line without a number leaves the result valid; a default address, no stored line, an empty
  // source, a cut line or a stop at the mark make it invalid.
  for (const auto& [lines, address, invalid] : std::vector<Case>{
           {{"10 A", "x"}, "$10000", false},
           {{"10 A"}, "$10000 ", true},               // the default in place of the address
           {{"rem", "x", ""}, "$10000", true},        // no line stored
           {{}, "$10000", true},
           {{"10 " + std::string(300, 'B')}, "$100", true},  // cut
           {{"10 A", "20 B\x1A" "C"}, "$100", true},  // stopped at the mark
       }) {
    VectorLineSource source(lines);
    StringSink sink;
    const ConversionReport report = ConvertLines(source, address, sink);
    EXPECT_EQ(ResultIsInvalid(report), invalid) << ::testing::PrintToString(lines) << address;
    // defaultAddress is set exactly when the address text does not parse.
    EXPECT_EQ(report.defaultAddress, !ParseDestinationAddress(address).has_value());
  }
  EXPECT_TRUE(MakesResultInvalid(Kind::InvalidAddress));
  EXPECT_TRUE(MakesResultInvalid(Kind::LineCut));
  EXPECT_FALSE(MakesResultInvalid(Kind::NoLineNumber));
  EXPECT_FALSE(MakesResultInvalid(Kind::NotAscending));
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
  // Stored: "10 A" (8 bytes), the cut line (260) and "30 C" up to the mark (12); the end line adds
  // 8. The three warnings are the missing number, the cut and the mark.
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
