#include <gtest/gtest.h>

#include <string>

#include "line_marks.h"

namespace tamso {
namespace {

TEST(MarkLine, MarksWhatTheConversionDoes) {
  struct Case {
    std::string line;
    bool program, skipped;
    ByteSpan number;
    std::vector<ByteSpan> literals;
    std::optional<std::size_t> comment, cut;
  };
  const std::vector<Case> cases = {
      {"", false, false, {}, {}, {}, {}},
      {"   ", false, false, {}, {}, {}, {}},
      {"10 print \"hi\"", true, false, {0, 2}, {{9, 13}}, {}, {}},
      {"  20 goto 10 ' loop", true, false, {2, 4}, {}, 13, {}},
      {"30 a$=\"it's\":b$=\"x", true, false, {0, 2}, {{6, 12}, {16, 18}}, {}, {}},
      {"40 ? \"'\" ' real comment", true, false, {0, 2}, {{5, 8}}, 9, {}},
      {"rem no number", false, true, {}, {}, {}, {}},
      {"' only a comment", false, false, {}, {}, 0, {}},
      {"50", false, true, {}, {}, {}, {}},
      {"\t0010PRINT", true, false, {1, 5}, {}, {}, {}},
      {"60 " + std::string(300, 'x'), true, false, {0, 2}, {}, {}, 255},
      {"  70 " + std::string(300, 'x'), true, false, {2, 4}, {}, {}, 257},
      {"80 x ' " + std::string(300, 'c'), true, false, {0, 2}, {}, 5, {}},
  };
  for (const auto& c : cases) {
    const LineMarks marks = MarkLine(c.line);
    EXPECT_EQ(marks.program, c.program) << c.line;
    EXPECT_EQ(marks.skipped, c.skipped) << c.line;
    if (c.program) {
      EXPECT_EQ(marks.number, c.number) << c.line;
    }
    EXPECT_EQ(marks.literals, c.literals) << c.line;
    EXPECT_EQ(marks.comment, c.comment) << c.line;
    EXPECT_EQ(marks.cut, c.cut) << c.line;
  }
}

}  // namespace
}  // namespace tamso
