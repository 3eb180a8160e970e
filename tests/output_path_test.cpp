#include <gtest/gtest.h>

#include <string>

#include "convert/output_path.h"

namespace tamso {
namespace {

TEST(OutputPathFor, ReplacesTheExtensionOfTheName) {
  struct Case { std::string source, output; };
  for (const auto& [source, output] : {
           Case{"C:\\work\\prog.txt", "C:\\work\\prog.s"},
           Case{"prog", "prog.s"},
           Case{"my.dir\\prog", "my.dir\\prog.s"},
           Case{"a.b.txt", "a.b.s"},
           Case{"prog.", "prog.s"},
           Case{"C:prog", "C:prog.s"},
           Case{"x.y:prog", "x.y:prog.s"},
           Case{"my.dir/prog", "my.dir/prog.s"},
           Case{"/home/me/work.d/prog.kvb", "/home/me/work.d/prog.s"},
           Case{"prog.s", "prog.s"},
           Case{"prog.S", "prog.s"},
           Case{"", ".s"},
       }) {
    EXPECT_EQ(OutputPathFor(source), output) << source;
  }
}

TEST(OutputPathFor, TrailingBytesOfDoubleByteCharactersAreNoSeparators) {
  // 表 is 0x95 0x5C in Shift-JIS: its second byte looks like "\".
  const std::string hyou = "\x95\x5C";
  EXPECT_EQ(OutputPathFor("a.b" + hyou + ".txt", ShiftJisLeadByte), "a.b" + hyou + ".s");
  EXPECT_EQ(OutputPathFor("x.y" + hyou, ShiftJisLeadByte), "x.s");
  // Read as single bytes, the 0x5C ends the name, so the dot before it is no extension.
  EXPECT_EQ(OutputPathFor("x.y" + hyou), "x.y" + hyou + ".s");
  EXPECT_EQ(OutputPathFor("x" + hyou + ".y", NoLeadBytes), "x" + hyou + ".s");
  // A lead byte hides a following "." too (0x81 0x2E is not a valid pair, but is skipped alike).
  EXPECT_EQ(OutputPathFor("ab\x81.c", ShiftJisLeadByte), "ab\x81.c.s");
  // "/" is never a second byte: the directory stays whole.
  EXPECT_EQ(OutputPathFor("a.b\x81/prog", ShiftJisLeadByte), "a.b\x81/prog.s");
  EXPECT_EQ(OutputPathFor("a.b\x81/", ShiftJisLeadByte), "a.b\x81/.s");
  EXPECT_EQ(OutputPathFor("d\x95/p.kvb", ShiftJisLeadByte), "d\x95/p.s");
  EXPECT_EQ(OutputPathFor("x.y\x81\x81/z", ShiftJisLeadByte), "x.y\x81\x81/z.s");
  // A lead byte as the last byte does not read past the end.
  EXPECT_EQ(OutputPathFor("ab.c\x81", ShiftJisLeadByte), "ab.s");
}

}  // namespace
}  // namespace tamso
