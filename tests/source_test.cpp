/*
 * Checks how source bytes become lines: SplitSourceText works on a whole string, and
 * SplitLineSource pulls from a byte source handed out in pieces of any size and must give the same
 * lines. A NUL ends the text, and EndedAtNul then reports its line, what followed it and a UTF-16
 * guess. Lines longer than 4096 bytes are cut, with flags for what the cut dropped. A reference
 * splitter checks edge texts, both in pieces and through a real file read in small blocks.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "reference_splitter.h"
#include "convert/source.h"
#include "files/input_file.h"
#include "temp_dir.h"
#include "utf16.h"

namespace tamso {
namespace {

using Lines = std::vector<std::string>;
using testing::PiecewiseSource;
using testing::Utf16;

TEST(SplitSourceText, LineBreaksNulAndTheLastEmptyLine) {
  struct Case { std::string text; Lines lines; };
  for (const auto& [text, lines] : {
           Case{"", {}},
           Case{"a", {"a"}},
           Case{"a\r\n", {"a"}},
           Case{"a\r\n\r\n", {"a", ""}},
           Case{"\n", {""}},
           Case{"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
           Case{"a\n\rb", {"a", "", "b"}},      // LF then CR are two breaks
           Case{"a\r\rb", {"a", "", "b"}},
           Case{std::string("a\nb\0c\nd", 7), {"a", "b"}},
           Case{std::string("a\n\0b", 4), {"a"}},
           Case{std::string("\0a\n", 3), {}},  // a NUL first: no line at all
           Case{"\tx\x1A\x82\xA0 \n", {"\tx\x1A\x82\xA0 "}},  // other bytes stay
       }) {
    EXPECT_EQ(SplitSourceText(text), lines) << ::testing::PrintToString(text);
    // HoldsLines agrees with the split itself: "\0a\n" gives no line, so it holds none.
    EXPECT_EQ(HoldsLines(text), !lines.empty()) << ::testing::PrintToString(text);
  }
}

TEST(SplitSourceText, CrLfCrAndLfFormsGiveTheSameLines) {
  const Lines expected = {"10 A", "", "20 B"};
  EXPECT_EQ(SplitSourceText("10 A\r\n\r\n20 B\r\n"), expected);
  EXPECT_EQ(SplitSourceText("10 A\r\r20 B\r"), expected);
  EXPECT_EQ(SplitSourceText("10 A\n\n20 B\n"), expected);
  EXPECT_EQ(SplitSourceText("10 A\n\n20 B"), expected);
}

TEST(SplitLineSource, AnySplitOfTheBytesGivesTheSameLines) {
  using namespace std::string_literals;
  // Seven lines: "10 A", "20 B", two empty lines from "\r\n" and "\n", "30 C", the 5000-byte x
  // line, and "40 D"; the NUL ends the text, so "tail" is not a line.
  const std::string text = "10 A\r\n20 B\r\r\n\n30 C\r"s + std::string(5000, 'x') +
                           "\r\n40 D\0tail\n"s;
  const Lines whole = SplitSourceText(text);
  ASSERT_EQ(whole.size(), 7u);
  // Piece 1 splits every CRLF across two reads, and 100000 hands out the whole text as a single
  // piece.
  for (std::size_t piece : {1, 2, 3, 7, 4096, 100000}) {
    PiecewiseSource bytes(text, piece);
    SplitLineSource lines(bytes);
    Lines got;
    for (SourceLine line; lines.Next(line);) got.emplace_back(line.bytes);
    EXPECT_EQ(got, whole) << "pieces of " << piece;
  }
}

TEST(SplitLineSource, CutsLinesTo4096Bytes) {
  // Exactly 4096 bytes is kept whole; of the 4097 b's and "c", only the first 4096 b's survive,
  // and "d" with no final break is still a line.
  const std::string text = std::string(4096, 'a') + "\n" + std::string(4097, 'b') + "c\nd";
  MemoryByteSource bytes(text);
  SplitLineSource lines(bytes);
  SourceLine line;
  ASSERT_TRUE(lines.Next(line));
  EXPECT_EQ(line.bytes, std::string(4096, 'a'));
  EXPECT_FALSE(line.cut);
  ASSERT_TRUE(lines.Next(line));
  EXPECT_EQ(line.bytes, std::string(4096, 'b'));
  EXPECT_TRUE(line.cut);
  ASSERT_TRUE(lines.Next(line));
  EXPECT_EQ(line.bytes, "d");
  EXPECT_FALSE(line.cut);
  EXPECT_FALSE(lines.Next(line));
}

TEST(SplitSourceText, AUtf8ByteOrderMarkAtTheVeryStartIsNoPartOfLine1) {
  using namespace std::string_literals;
  struct Case { std::string text; Lines lines; };
  for (const auto& [text, lines] : {
           Case{"\xEF\xBB\xBF" "10 A\n20 B\n", {"10 A", "20 B"}},
           Case{"\xEF\xBB\xBF", {}},
           Case{"\xEF\xBB\xBF\n", {""}},
           Case{"\xEF\xBB\xBF\xEF\xBB\xBF" "10 A", {"\xEF\xBB\xBF" "10 A"}},  // only the first
           Case{"10 A\n\xEF\xBB\xBF" "20 B", {"10 A", "\xEF\xBB\xBF" "20 B"}},  // only at the start
           Case{" \xEF\xBB\xBF" "10 A", {" \xEF\xBB\xBF" "10 A"}},
           // A mark begun but not completed is text of line 1.
           Case{"\xEF\xBB" "10 A\n", {"\xEF\xBB" "10 A"}},
           Case{"\xEF" "10 A", {"\xEF" "10 A"}},
           Case{"\xEF\xBB", {"\xEF\xBB"}},
           Case{"\xEF\xBB\n2", {"\xEF\xBB", "2"}},
           Case{"\xEF\xBB\r\n2", {"\xEF\xBB", "2"}},
           Case{"\xEF\xBB\0" "2"s, {"\xEF\xBB"}},
           Case{"\xEF\xBB\xBF\0" "2"s, {}},
       }) {
    EXPECT_EQ(SplitSourceText(text), lines) << ::testing::PrintToString(text);
    // Pieces of 1 to 4 bytes cut the three-byte mark at every position across reads.
    for (std::size_t piece : {1, 2, 3, 4}) {
      PiecewiseSource bytes(text, piece);
      SplitLineSource split(bytes);
      Lines got;
      for (SourceLine line; split.Next(line);) got.emplace_back(line.bytes);
      EXPECT_EQ(got, lines) << ::testing::PrintToString(text) << " in pieces of " << piece;
    }
  }
}

// Splits `text` in pieces of `piece` bytes to the end, and tells where a NUL ended it.
std::optional<EndingNul> EndingNulOf(const std::string& text, std::size_t piece, Lines* lines = nullptr) {
  PiecewiseSource bytes(text, piece);
  SplitLineSource split(bytes);
  for (SourceLine line; split.Next(line);) {
    if (lines) lines->emplace_back(line.bytes);
  }
  // Empty when the text ended without a NUL.
  return split.EndedAtNul();
}

TEST(SplitLineSource, CountsTheBytesAfterTheNulThatEndsTheText) {
  using namespace std::string_literals;
  struct Case { std::string text; std::size_t line; std::uint64_t after; bool utf16; };
  const std::string program = "10 PRINT 1\r\n20 END\r\n";
  for (const auto& c : {
           Case{"10 a\n20 b\0 30 c\n40 d\n"s, 2, 11, false},
           Case{"a\n\0b"s, 2, 1, false},   // a NUL first on its line
           Case{"a\n\n\0"s, 3, 0, false},
           Case{"\0"s, 1, 0, false},
           Case{"a\r\0\0\0"s, 2, 2, false},
           Case{"\xEF\xBB\xBF\0xy"s, 1, 2, false},
           Case{std::string(10000, 'x') + "\0"s + std::string(70000, '\0'), 1, 70000, false},
           Case{"\xFF\xFE"s + Utf16(program, false), 1, 2 * program.size() - 2, true},
           Case{"\xFE\xFF"s + Utf16(program, true), 1, 2 * program.size() - 1, true},
           Case{Utf16(program, false), 1, 2 * program.size() - 2, true},
           Case{Utf16(program, true), 1, 2 * program.size() - 1, true},
           Case{"10 a\0\0\0\0\0\0"s, 1, 5, false},  // NULs in both parities: not UTF-16
           Case{"1\0"s, 1, 0, false},  // too short to tell
       }) {
    for (std::size_t piece : {1, 3, 4096}) {
      const auto nul = EndingNulOf(c.text, piece);
      ASSERT_TRUE(nul) << ::testing::PrintToString(c.text);
      EXPECT_EQ(nul->line, c.line) << ::testing::PrintToString(c.text);
      EXPECT_EQ(nul->bytesAfter, c.after) << ::testing::PrintToString(c.text);
      EXPECT_EQ(nul->looksLikeUtf16, c.utf16) << ::testing::PrintToString(c.text);
    }
  }
  // No NUL in any of these texts, the lone byte order mark included, so nothing is reported.
  for (const std::string text : {"", "a", "a\nb\n", "\xEF\xBB\xBF"}) {
    EXPECT_FALSE(EndingNulOf(text, 2)) << ::testing::PrintToString(text);
  }
}

// A source that does not know its size (a pipe, /dev/zero) is not read on
// past the NUL: only up to the 64 bytes that tell UTF-16 by, or one more
// piece to tell whether any bytes follow.
TEST(SplitLineSource, ReadsNoFurtherThanTheNulWhereTheSizeIsNotKnown) {
  using namespace std::string_literals;
  struct Case { std::string text; std::size_t piece; std::size_t line; bool more; std::size_t read; };
  const std::string endless = "10 a\n\0"s + std::string(1 << 20, '\0');
  for (const auto& c : {
           Case{endless, 4096, 2, true, 4096},      // the NUL's piece only
           Case{endless, 6, 2, true, 66},           // pieces up to the first 64 bytes
           Case{"\0"s + std::string(100, 'x'), 100, 1, true, 100},
           Case{"10 a\n\0"s + std::string(100, 'x'), 6, 2, true, 66},
           Case{"10 a\n\0"s, 6, 2, false, 6},       // nothing follows
           Case{"\0\0"s, 1, 1, true, 2},
           Case{"a\n\n\0"s, 2, 3, false, 4},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 8)) + " in pieces of " + std::to_string(c.piece));
    PiecewiseSource bytes(c.text, c.piece, false);
    SplitLineSource split(bytes);
    for (SourceLine line; split.Next(line);) {
    }
    const auto nul = split.EndedAtNul();
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->line, c.line);
    // When bytes follow but were not all read, the count is unknown and comes back as nullopt.
    EXPECT_EQ(nul->bytesAfter, c.more ? std::nullopt : std::optional<std::uint64_t>(0));
    EXPECT_EQ(bytes.bytesRead(), c.read);
  }
}

TEST(SplitLineSource, NothingAfterTheNulIsHandedOut) {
  using namespace std::string_literals;
  Lines lines;
  // With 5-byte pieces, the NUL at offset 9 falls in the second piece, and the lines after it are
  // never returned.
  const auto nul = EndingNulOf("10 a\n20 b\0 30 c\n40 d\n"s, 5, &lines);
  EXPECT_EQ(lines, (Lines{"10 a", "20 b"}));
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->bytesAfter, 11u);
}

TEST(SplitLineSource, NotesTheFirstTextTheReadCutDropped) {
  struct Case { std::string text; bool cut; char after; bool blankAtCut; };
  const std::string blanks(5000, ' ');
  for (const auto& c : {
           Case{std::string(4096, 'a'), false, '\0', false},
           Case{std::string(4097, 'a'), true, 'a', false},
           Case{"10 A" + blanks, true, '\0', true},
           Case{"10 A" + blanks + "\t\x1A" "D  ", true, 'D', true},
           Case{blanks + "' note", true, '\'', true},
           Case{std::string(4096, 'x') + "  \x82\xA0", true, '\x82', true},
           Case{std::string(4096, 'x') + "'  y", true, '\'', false},
       }) {
    // Piece sizes on both sides of 4096 put the cut at, inside, or across a piece boundary.
    for (std::size_t piece : {1, 100, 4095, 4096, 1 << 20}) {
      PiecewiseSource bytes(c.text + "\nnext", piece);
      SplitLineSource split(bytes);
      SourceLine line;
      ASSERT_TRUE(split.Next(line));
      EXPECT_EQ(line.bytes, std::string_view(c.text).substr(0, 4096));
      EXPECT_EQ(line.cut, c.cut) << "pieces of " << piece;
      EXPECT_EQ(line.textAfterCut, c.after) << "pieces of " << piece;
      EXPECT_EQ(line.blankAtCut, c.blankAtCut) << "pieces of " << piece;
      ASSERT_TRUE(split.Next(line));
      EXPECT_EQ(line.bytes, "next");
      EXPECT_FALSE(line.cut);
      EXPECT_EQ(line.textAfterCut, '\0');
    }
    SourceLine whole;
    // ReadWholeLine, which works on the line alone, must set the same three flags as the piecewise
    // split.
    ReadWholeLine(c.text, whole);
    EXPECT_EQ(whole.cut, c.cut);
    EXPECT_EQ(whole.textAfterCut, c.after);
    EXPECT_EQ(whole.blankAtCut, c.blankAtCut);
  }
}

// Texts that put every kind of break, and the control bytes that the vector
// search must pass over, at the edges of its 16-byte blocks and of the cuts.
std::vector<std::string> EdgeTexts() {
  using namespace std::string_literals;
  std::vector<std::string> texts;
  for (const std::string& brk : {"\n"s, "\r"s, "\r\n"s, "\n\r"s, "\0"s, "\r\0"s}) {
    // Offsets sit on both sides of 16-, 32- and 48-byte boundaries, at 255 and 256, and at the
    // 4096-byte cut, so each break falls on every kind of edge.
    for (std::size_t offset : {0, 1, 14, 15, 16, 17, 31, 32, 33, 47, 48, 254, 255, 256, 4095, 4096, 4097}) {
      texts.push_back(std::string(offset, 'a') + brk + "b\tc\r\nz");
      texts.push_back("\t\x0B\x0C\x01\x80\xFF" + std::string(offset, '\t') + brk + "\x0E\x0D\x0A");
      texts.push_back(std::string(offset, '\r') + brk + std::string(offset, '\n'));
      texts.push_back(std::string(offset, 'x') + brk);
    }
  }
  for (std::size_t length : {254, 255, 256, 4096, 4097, 9000}) {
    texts.push_back(std::string(length, 'L') + "\r\n" + std::string(length, 'M') + "\n" + std::string(length, 'N'));
  }
  return texts;
}

TEST(SplitLineSource, MatchesTheReferenceSplitterOnEdgeCases) {
  const testing::TempDir dir;
  for (const std::string& text : EdgeTexts()) {
    const std::string shown = ::testing::PrintToString(text.substr(0, 40)) + "… of " + std::to_string(text.size());
    // A single piece longer than the text gives the reference its result in one read.
    PiecewiseSource whole(text, text.size() + 1);
    const auto expected = testing::ReferenceSplit(whole);
    for (std::size_t piece : {1, 2, 15, 16, 17, 31, 32, 33, 4096}) {
      PiecewiseSource bytes(text, piece);
      EXPECT_EQ(testing::SplitterLines(bytes), expected) << shown << " in pieces of " << piece;
    }
    // Through a real file, read in small blocks: lines and breaks on either
    // side of a block's end.
    testing::WriteFile(dir / "edge.kvb", text);
    // Blocks of 16, 17 and 32 bytes make the file reads end inside and between breaks such as
    // CRLF.
    for (std::size_t block : {16, 17, 32}) {
      InputFile file(dir / "edge.kvb");
      FileByteSource bytes(file.fd(), "edge.kvb", block);
      EXPECT_EQ(testing::SplitterLines(bytes), expected) << shown << " in blocks of " << block;
    }
  }
}

TEST(VectorLineSource, CutsLinesTo4096Bytes) {
  // VectorLineSource applies the same 4096-byte cut to lines it is given already split.
  const Lines lines = {"short", std::string(5000, 'z')};
  VectorLineSource source(lines);
  SourceLine line;
  ASSERT_TRUE(source.Next(line));
  EXPECT_EQ(line.bytes, "short");
  ASSERT_TRUE(source.Next(line));
  EXPECT_EQ(line.bytes.size(), 4096u);
  EXPECT_TRUE(line.cut);
  EXPECT_FALSE(source.Next(line));
}

}  // namespace
}  // namespace tamso
