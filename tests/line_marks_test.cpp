#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "convert/conversion.h"
#include "convert/source.h"
#include "convert/srecord.h"

#include "convert/line_marks.h"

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
      {"90 " + std::string(252, 'x') + "' c", true, false, {0, 2}, {}, {}, {}},
      // Past 4096 bytes the marks follow the converter's read cut.
      {"10 PRINT 1 '" + std::string(5000, 'c'), true, false, {0, 2}, {}, 11, {}},
      {"40 C" + std::string(5000, ' ') + "D", true, false, {0, 2}, {}, {}, 4096},
      {"40 C" + std::string(5000, ' '), true, false, {0, 2}, {}, {}, {}},
      {"40 C" + std::string(5000, ' ') + "' note", true, false, {0, 2}, {}, {}, {}},
      {"40 \"C" + std::string(5000, ' ') + "' x\"", true, false, {0, 2}, {{3, 5}}, {}, 4096},
      {std::string(5000, ' ') + "10 PRINT \"LOST\"", false, true, {}, {}, {}, 4096},
      {std::string(5000, ' ') + "' note", false, false, {}, {}, {}, {}},
      {"10" + std::string(4094, ' ') + "text", false, true, {}, {}, {}, 4096},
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

// The stored text a line would give with no limit at all: trimmed, a to z
// upper-cased outside literals, up to a comment.
std::string UnlimitedStoredText(std::string_view line) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  std::string text;
  bool inLiteral = false;
  for (char c : line) {
    if (c == '"') inLiteral = !inLiteral;
    if (!inLiteral && c == '\'') break;
    text += !inLiteral && c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
  }
  return text;
}

// Random lines built to meet the cuts: long blank runs, comments and
// literals next to bytes 255 and 4096.
std::string RandomLine(std::mt19937& random) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  static constexpr std::string_view kPieces[] = {"10", "20 ", "\"", "'", " ", "\t", "\x1A", "a",
                                                 "print", "\x82\xA0", "9", "x\"y"};
  static constexpr std::size_t kLengths[] = {0, 20, 254, 255, 256, 257, 4094, 4095, 4096, 4097, 4400};
  std::string line;
  if (pick(3) == 0) line.append(pick(2) ? 4090 + pick(10) : pick(300), ' ');
  const std::size_t length = kLengths[pick(std::size(kLengths))] + pick(3);
  while (line.size() < length) {
    if (pick(8) == 0) {
      line.append(pick(4) ? pick(40) : 3000 + pick(1200), ' ');
    } else {
      line += kPieces[pick(std::size(kPieces))];
    }
  }
  // A special byte right at one of the cuts.
  static constexpr std::size_t kCuts[] = {254, 255, 256, 4095, 4096, 4097};
  if (pick(2) == 0) {
    const std::size_t at = kCuts[pick(std::size(kCuts))];
    if (at < line.size()) line[at] = "' \"x"[pick(4)];
  }
  return line;
}

TEST(MarkLine, AgreesWithTheConverterOnTheCut) {
  std::mt19937 random(16);
  std::size_t cutLines = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string line = RandomLine(random);
    // Bytes of the stored text are lost when the stored line, as converted,
    // is not the whole of what the line would give without limits; but
    // blanks past the read cut that only pad the text (before a comment, or
    // at the end) are no loss.
    const std::string whole = UnlimitedStoredText(line);
    const std::string read = UnlimitedStoredText(std::string_view(line).substr(0, kMaxSourceLineBytes));
    const bool onlyBlanksPastTheReadCut =
        line.size() > kMaxSourceLineBytes && read.size() <= kMaxStoredLineBytes && whole.starts_with(read) &&
        std::all_of(whole.begin() + static_cast<std::ptrdiff_t>(read.size()), whole.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
    const bool lost = read.substr(0, kMaxStoredLineBytes) != whole && !onlyBlanksPastTheReadCut;
    cutLines += lost;

    std::vector<Warning> warnings;
    MemoryByteSource bytes(line);
    SplitLineSource lines(bytes);
    StringSink sink;
    ConversionOptions options;
    options.onWarning = [&warnings](const Warning& w) { warnings.push_back(w); };
    ConvertLines(lines, "$10000", sink, options);
    const auto warned = [&](Warning::Kind kind) {
      return std::any_of(warnings.begin(), warnings.end(), [&](const Warning& w) { return w.kind == kind; });
    };

    const LineMarks marks = MarkLine(line);
    ASSERT_EQ(marks.cut.has_value(), lost) << ::testing::PrintToString(line);
    // A skipped line gets its own warning, not a cut.
    ASSERT_EQ(warned(Warning::Kind::LineCut), lost && !warned(Warning::Kind::NoLineNumber))
        << ::testing::PrintToString(line);
    if (marks.cut) {
      EXPECT_TRUE(*marks.cut == kMaxSourceLineBytes || *marks.cut == TrimLine(line).data() - line.data() + kMaxStoredLineBytes)
          << ::testing::PrintToString(line);
    }
  }
  // The lines meet both outcomes often enough to mean something.
  EXPECT_GT(cutLines, 400u);
  EXPECT_LT(cutLines, 3600u);
}

}  // namespace
}  // namespace tamso
