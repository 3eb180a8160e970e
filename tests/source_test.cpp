#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source.h"

namespace tamso {
namespace {

using Lines = std::vector<std::string>;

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

// Hands out its bytes in pieces of a fixed size, as a file read would.
class PiecewiseSource final : public ByteSource {
 public:
  PiecewiseSource(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  std::string_view Read() override {
    std::string_view rest = std::string_view(bytes_).substr(offset_, piece_);
    offset_ += rest.size();
    return rest;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

TEST(SplitLineSource, AnySplitOfTheBytesGivesTheSameLines) {
  using namespace std::string_literals;
  const std::string text = "10 A\r\n20 B\r\r\n\n30 C\r"s + std::string(5000, 'x') +
                           "\r\n40 D\0tail\n"s;
  const Lines whole = SplitSourceText(text);
  ASSERT_EQ(whole.size(), 7u);
  for (std::size_t piece : {1, 2, 3, 7, 4096, 100000}) {
    PiecewiseSource bytes(text, piece);
    SplitLineSource lines(bytes);
    Lines got;
    for (SourceLine line; lines.Next(line);) got.emplace_back(line.bytes);
    EXPECT_EQ(got, whole) << "pieces of " << piece;
  }
}

TEST(SplitLineSource, CutsLinesTo4096Bytes) {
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

TEST(VectorLineSource, CutsLinesTo4096Bytes) {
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
