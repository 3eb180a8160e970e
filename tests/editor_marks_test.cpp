// The conversion's marks of an editor line, in the line's own units: the
// bytes a character takes in the file's encoding (UTF-8's three for a kanji,
// Shift-JIS's two, surrogate pairs), characters the encoding cannot hold,
// the byte order mark of the first line, the separators' stand-ins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/editor_marks.h"

namespace tamso::text {
namespace {

struct Case {
  const char* name;
  std::u16string line;
  TextEncoding encoding;
  bool atTextStart;
  bool program;
  std::vector<MarkedSpan> spans;
};

std::string Describe(const std::vector<MarkedSpan>& spans) {
  std::string text;
  for (const auto& span : spans) {
    text += std::to_string(static_cast<int>(span.kind)) + ":" + std::to_string(span.from) + "-" +
            std::to_string(span.to) + " ";
  }
  return text;
}

TEST(EditorMarks, SpansAreInTheLinesUnitsWhateverTheEncoding) {
  using enum EditorMark;
  const std::vector<Case> cases = {
      {"ASCII", u"10 PRINT \"HI\" ' note", TextEncoding::ShiftJis, false, true,
       {{kNumber, 0, 2}, {kLiteral, 9, 13}, {kComment, 14, 20}}},
      {"kanji in UTF-8, three bytes each", u"20 A$=\"漢字\" '注", TextEncoding::Utf8, false, true,
       {{kNumber, 0, 2}, {kLiteral, 6, 10}, {kComment, 11, 13}}},
      {"kanji in Shift-JIS, two bytes each", u"20 A$=\"漢字\" '注", TextEncoding::ShiftJis, false, true,
       {{kNumber, 0, 2}, {kLiteral, 6, 10}, {kComment, 11, 13}}},
      {"a surrogate pair in UTF-8", u"30 \"\U0001F600\" 'x", TextEncoding::Utf8, false, true,
       {{kNumber, 0, 2}, {kLiteral, 3, 7}, {kComment, 8, 10}}},
      {"a line without a number", u"PRINT 1", TextEncoding::Utf8, false, false, {{kSkipped, 0, 7}}},
      {"a character Shift-JIS cannot hold, marked over the rest", u"40 \"é\"", TextEncoding::ShiftJis, false, true,
       {{kNumber, 0, 2}, {kLiteral, 3, 6}, {kUnwritable, 4, 5}}},
      {"a surrogate pair Latin-1 cannot hold is one mark", u"50 \U0001F600", TextEncoding::Latin1, false, true,
       {{kNumber, 0, 2}, {kUnwritable, 3, 5}}},
      {"the first line's byte order mark is no part of it", u"\uFEFF60 A", TextEncoding::Utf8, true, true,
       {{kNumber, 1, 3}}},
      {"elsewhere it is", u"\uFEFF60 A", TextEncoding::Utf8, false, false, {{kSkipped, 0, 5}}},
      {"a stand-in for a line separator", u"70 A\uFDD2B", TextEncoding::Utf8, false, true,
       {{kNumber, 0, 2}, {kStandIn, 4, 5}}},
  };
  for (const Case& c : cases) {
    EditorLineMarker marker(c.encoding);
    const EditorLineMarks& marks = marker.Mark(c.line, c.atTextStart);
    EXPECT_EQ(marks.program, c.program) << c.name;
    EXPECT_EQ(Describe(marks.spans), Describe(c.spans)) << c.name;
  }
}

std::vector<MarkedSpan> CutOf(const EditorLineMarks& marks) {
  std::vector<MarkedSpan> cut;
  for (const auto& span : marks.spans) {
    if (span.kind == EditorMark::kCut) cut.push_back(span);
  }
  return cut;
}

TEST(EditorMarks, ALineLongerThanAStoredLineHoldsIsCutAtTheCharacterHoldingItsLastByte) {
  // Where the cut falls in bytes, from a line of one byte per character.
  std::u16string ascii = u"10 ";
  ascii.append(300, u'A');
  EditorLineMarker marker(TextEncoding::Utf8);
  const auto asciiCut = CutOf(marker.Mark(ascii, false));
  ASSERT_EQ(asciiCut.size(), 1u);
  const std::size_t cutByte = asciiCut[0].from;
  EXPECT_EQ(asciiCut[0].to, ascii.size());

  // The same in kanji: three bytes each in UTF-8, two in Shift-JIS.
  std::u16string kanji = u"10 ";
  kanji.append(200, u'漢');
  for (const auto& [encoding, bytes] : {std::pair{TextEncoding::Utf8, 3u}, std::pair{TextEncoding::ShiftJis, 2u}}) {
    EditorLineMarker inEncoding(encoding);
    const auto cut = CutOf(inEncoding.Mark(kanji, false));
    ASSERT_EQ(cut.size(), 1u) << static_cast<int>(encoding);
    EXPECT_EQ(cut[0].from, 3 + (cutByte - 3) / bytes) << static_cast<int>(encoding);
    EXPECT_EQ(cut[0].to, kanji.size());
  }
}

}  // namespace
}  // namespace tamso::text
