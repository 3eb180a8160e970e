#include <gtest/gtest.h>

#include <string>

#include "normalise.h"

namespace tamso {
namespace {

TEST(NormaliseLine, UpperCasesOutsideLiteralsAndCutsComments) {
  struct Case { std::string line, normalised; };
  for (const auto& [line, normalised] : {
           Case{"10 print \"Hello, world\"", "10 PRINT \"Hello, world\""},
           Case{"20 goto 10 ' loop", "20 GOTO 10 "},
           Case{"30 a$=\"it's\"", "30 A$=\"it's\""},
           Case{"40 print \"abc", "40 PRINT \"abc"},
           Case{"'whole line", ""},
           Case{"50 x=1:'note", "50 X=1:"},
           Case{"60 ?\"a\";b;\"c\"", "60 ?\"a\";B;\"c\""},
           Case{"70 rem lower", "70 REM LOWER"},
           Case{"80 @[]^_`{|}~", "80 @[]^_`{|}~"},  // only a to z change
           Case{"90 = 1 + 2", "90 = 1 + 2"},
           // byte by byte: a Shift-JIS trailing byte in a..z changes outside a literal
           Case{"100 \x83h \"\x83h\"", "100 \x83H \"\x83h\""},
       }) {
    EXPECT_EQ(NormaliseLine(line), normalised) << line;
  }
}

TEST(NormaliseLine, EndsAtTheFirstNul) {
  using namespace std::string_literals;
  EXPECT_EQ(NormaliseLine("10 a\0b"s), "10 A");
  EXPECT_EQ(NormaliseLine("10 \"a\0b\" c"s), "10 \"a");
}

TEST(NormaliseLine, KeepsAtMost255Bytes) {
  const std::string full(255, 'a');
  EXPECT_EQ(NormaliseLine(full), std::string(255, 'A'));
  for (std::size_t size : {256, 257, 300}) {
    EXPECT_EQ(NormaliseLine(std::string(size, 'b')), std::string(255, 'B')) << size;
  }
  // An apostrophe after the 255th byte has no effect.
  EXPECT_EQ(NormaliseLine(std::string(255, 'c') + "'x"), std::string(255, 'C'));
}

TEST(NormaliseLineInto, TellsWhenTheCutDroppedProgramText) {
  std::string out;
  EXPECT_FALSE(NormaliseLineInto("10 A", out));
  EXPECT_FALSE(NormaliseLineInto(std::string(255, 'x'), out));
  EXPECT_TRUE(NormaliseLineInto(std::string(256, 'x'), out));
  EXPECT_EQ(out.size(), 255u);
  // The comment started inside the kept bytes: only comment text was lost.
  EXPECT_FALSE(NormaliseLineInto("10 A ' " + std::string(300, 'z'), out));
  EXPECT_EQ(out, "10 A ");
  // An apostrophe inside a literal starts no comment.
  EXPECT_TRUE(NormaliseLineInto("10 \"'\"" + std::string(300, 'z'), out));
}

}  // namespace
}  // namespace tamso
