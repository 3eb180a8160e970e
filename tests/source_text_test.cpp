// The source-text rules of core/text without any window: which encoding a
// file is read in, bytes that come back unchanged, the codes a Shift-JIS
// file used, the first character an encoding cannot hold, the separators.
// Expected codes are code page 932's published ones (Microsoft's table).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "text/source_text.h"

namespace tamso::text {
namespace {

std::string Hex(std::u16string_view text) {
  std::string hex;
  char unit[8];
  for (const char16_t c : text) {
    std::snprintf(unit, sizeof unit, "%04X ", static_cast<unsigned>(c));
    hex += unit;
  }
  return hex;
}

std::string Hex(std::string_view bytes) {
  std::string hex;
  char unit[4];
  for (const char b : bytes) {
    std::snprintf(unit, sizeof unit, "%02X ", static_cast<unsigned char>(b));
    hex += unit;
  }
  return hex;
}

std::string Encoded(std::u16string_view text, TextEncoding encoding, const ShiftJisForms* forms = nullptr) {
  std::string out;
  EXPECT_EQ(EncodeText(text, encoding, out, forms), -1) << Hex(text);
  return out;
}

TEST(SourceTextEncoding, ChosenByWhatTheBytesAreValidAs) {
  using enum TextEncoding;
  struct Case {
    const char* name;
    std::string bytes;
    TextEncoding encoding;
    std::u16string text;
  };
  for (const auto& [name, bytes, encoding, text] : {
           Case{"empty", "", ShiftJis, u""},
           Case{"ASCII", "10 A=1\r\n20 PRINT A\n", ShiftJis, u"10 A=1\r\n20 PRINT A\n"},
           // Windows reads these as themselves (IBM's table trades them).
           Case{"ASCII controls", std::string("\x1a\x1c\x7f\0", 4), ShiftJis, std::u16string(u"\x1a\x1c\x7f\0", 4)},
           Case{"UTF-8 kana", "\xe3\x81\x82", Utf8, u"\u3042"},
           Case{"UTF-8 beyond the BMP", "a\xf0\x9f\x98\x80", Utf8, u"a\U0001F600"},
           Case{"UTF-8 highest code point", "\xf4\x8f\xbf\xbf", Utf8, u"\U0010FFFF"},
           Case{"UTF-8 noncharacter", "\xef\xbf\xbe", Utf8, u"\uFFFE"},
           Case{"UTF-8 half-width kana", "\xef\xbe\x83\xef\xbd\xb7", Utf8, u"\uFF83\uFF77"},
           // Also valid Shift-JIS (two half-width kana), yet UTF-8 comes first.
           Case{"UTF-8 that is Shift-JIS too", "\xc3\xa9", Utf8, u"\u00E9"},
           Case{"UTF-8 byte order mark kept", "\xef\xbb\xbf" "A", Utf8, u"\uFEFFA"},
           Case{"UTF-8 byte order mark alone", "\xef\xbb\xbf", Utf8, u"\uFEFF"},
           Case{"UTF-8 line separator", "a\xe2\x80\xa8" "b\xe2\x80\xa9", Utf8, u"a\uFDD2b\uFDD3"},
           Case{"Shift-JIS kanji", "\x95\x5c\x8e\xa6", ShiftJis, u"\u8868\u793A"},
           Case{"Shift-JIS half-width kana", "\xb1\xdf", ShiftJis, u"\uFF71\uFF9F"},
           Case{"Shift-JIS NEC row 13", "\x87\x40\x87\x90", ShiftJis, u"\u2460\u2252"},
           Case{"Shift-JIS IBM extension", "\xfa\x40\xfb\xfc", ShiftJis, u"\u2170\u9AD9"},
           Case{"Shift-JIS user-defined area", "\xf0\x40", ShiftJis, u"\uE000"},
           // UTF-8 that is not: cut short, overlong, a surrogate, too high.
           // (UTF-8 kana read as Shift-JIS is the well-known 縺.)
           Case{"cut-short UTF-8, valid Shift-JIS", "\xe3\x81", ShiftJis, u"\u7E3A"},
           Case{"cut-short UTF-8", "a\xe3", Latin1, u"a\u00E3"},
           Case{"overlong UTF-8", "\xc0\x80", Latin1, u"\u00C0\u0080"},
           Case{"UTF-8 surrogate", "\xed\xa0\x80", Latin1, u"\u00ED\u00A0\u0080"},
           Case{"beyond U+10FFFF", "\xf4\x90\x80\x80", Latin1, u"\u00F4\u0090\u0080\u0080"},
           // Bytes valid in neither.
           Case{"lone 0x80", "A\x80", Latin1, u"A\u0080"},
           Case{"lead byte at the end", "A\x82", Latin1, u"A\u0082"},
           Case{"lead byte before a line break", "\x82\n", Latin1, u"\u0082\n"},
           Case{"unassigned row 0x85", "\x85\x40", Latin1, u"\u0085\u0040"},
           Case{"UTF-16 byte order mark", std::string("\xff\xfe" "A\0", 4), Latin1, std::u16string(u"\u00FF\u00FEA\0", 4)},
           Case{"UTF-32 byte order mark", std::string("\xff\xfe\0\0", 4), Latin1, std::u16string(u"\u00FF\u00FE\0\0", 4)},
           // The editor's own characters: UTF-8 that holds them is not taken.
           Case{"UTF-8 of U+FDD0", "\xef\xb7\x90", Latin1, u"\u00EF\u00B7\u0090"},
           Case{"UTF-8 of a stand-in", "\xef\xb7\x92", Latin1, u"\u00EF\u00B7\u0092"},
       }) {
    const DecodedText decoded = DecodeSourceText(bytes);
    EXPECT_EQ(decoded.encoding, encoding) << name;
    EXPECT_EQ(decoded.text, text) << name << ": " << Hex(decoded.text);
    // Whatever it was read as, it writes back the same bytes.
    EXPECT_EQ(Hex(Encoded(decoded.text, decoded.encoding, decoded.forms.get())), Hex(bytes)) << name;
  }
}

TEST(SourceTextEncoding, EveryByteComesBackFromLatin1) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  const DecodedText decoded = DecodeSourceText(bytes);
  ASSERT_EQ(decoded.encoding, TextEncoding::Latin1);
  ASSERT_EQ(decoded.text.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(decoded.text[static_cast<std::size_t>(b)], b);
  EXPECT_EQ(Encoded(decoded.text, TextEncoding::Latin1), bytes);
}

TEST(SourceTextEncoding, DecodesIntoTheCallersStorage) {
  const std::string bytes = "10 A$=\"\x87\x90\"\r\n";
  std::u16string storage(bytes.size(), u'?');
  const DecodedInto decoded = DecodeSourceText(bytes, storage.data());
  EXPECT_EQ(decoded.encoding, TextEncoding::ShiftJis);
  EXPECT_EQ(storage.substr(0, decoded.length), u"10 A$=\"\u2252\"\r\n");
  ASSERT_NE(decoded.forms, nullptr);
  EXPECT_EQ(decoded.forms->CodeFor(u'\u2252', 0x81E0), 0x8790);
}

// Files that use one code or the other of characters with two or three:
// written back with their own codes, while a text without the file's forms
// takes the standard code (Windows' choice).
TEST(ShiftJisForms, FilesGetTheirOwnCodesBack) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
    std::string standard;  // the same text in standard codes
  };
  for (const auto& [name, bytes, text, standard] : {
           Case{"NEC row 13 ≒ ①", "\x87\x90\x87\x40", u"\u2252\u2460", "\x81\xe0\x87\x40"},
           Case{"JIS row 2 ≒ ∵", "\x81\xe0\x81\xe6", u"\u2252\u2235", "\x81\xe0\x81\xe6"},
           Case{"NEC row 13 ∵ Ⅰ ¬", "\x87\x9a\x87\x54\x81\xca", u"\u2235\u2160\uFFE2", "\x81\xe6\x87\x54\x81\xca"},
           Case{"NEC-selected IBM 髙 﨑 ⅰ", "\xee\xe0\xed\x95\xee\xef", u"\u9AD9\uFA11\u2170",
                "\xfb\xfc\xfa\xb1\xfa\x40"},
           Case{"IBM extensions 髙 ⅰ Ⅰ ¬ ∵", "\xfb\xfc\xfa\x40\xfa\x4a\xfa\x54\xfa\x5b",
                u"\u9AD9\u2170\u2160\uFFE2\u2235", "\xfb\xfc\xfa\x40\x87\x54\x81\xca\x81\xe6"},
           Case{"NEC-selected IBM ¬ beside IBM ∵", "\xee\xf9\xfa\x5b", u"\uFFE2\u2235", "\x81\xca\x81\xe6"},
       }) {
    const DecodedText decoded = DecodeSourceText(bytes);
    ASSERT_EQ(decoded.encoding, TextEncoding::ShiftJis) << name;
    EXPECT_EQ(decoded.text, text) << name << ": " << Hex(decoded.text);
    EXPECT_EQ(Hex(Encoded(decoded.text, TextEncoding::ShiftJis, decoded.forms.get())), Hex(bytes)) << name;
    EXPECT_EQ(Hex(Encoded(decoded.text, TextEncoding::ShiftJis)), Hex(standard)) << name;
    // Typed anew, a character takes the code the file used for it.
    EXPECT_EQ(Hex(Encoded(decoded.text + u"\n" + decoded.text, TextEncoding::ShiftJis, decoded.forms.get())),
              Hex(bytes + "\n" + bytes))
        << name;
  }
}

TEST(ShiftJisForms, LinesThatMixTwoCodesOfOneCharacterKeepTheirBytes) {
  // ≒ first as 0x8790, then a line with both codes, twice, then typed ≒.
  const std::string bytes =
      "10 A$=\"\x87\x90\"\r\n20 B$=\"\x81\xe0\x87\x90\"\r\n30 C=1\r\n20 B$=\"\x87\x90\x81\xe0\"\r\n";
  const DecodedText decoded = DecodeSourceText(bytes);
  ASSERT_EQ(decoded.encoding, TextEncoding::ShiftJis);
  ASSERT_NE(decoded.forms, nullptr);
  EXPECT_TRUE(decoded.forms->hasMixedLines());
  EXPECT_EQ(decoded.text, u"10 A$=\"≒\"\r\n20 B$=\"≒≒\"\r\n30 C=1\r\n20 B$=\"≒≒\"\r\n");
  EXPECT_EQ(Hex(Encoded(decoded.text, TextEncoding::ShiftJis, decoded.forms.get())), Hex(bytes));

  // Reordered, the two like lines give their bytes in order; an added one
  // gets the last; edited lines take the file's first code, 0x8790.
  const std::u16string edited = u"20 B$=\"≒≒\"\n20 B$=\"≒≒\"\n20 B$=\"≒≒\"\n20 B$=\"≒≒≒\"";
  EXPECT_EQ(Hex(Encoded(edited, TextEncoding::ShiftJis, decoded.forms.get())),
            Hex("20 B$=\"\x81\xe0\x87\x90\"\n20 B$=\"\x87\x90\x81\xe0\"\n20 B$=\"\x87\x90\x81\xe0\"\n"
                "20 B$=\"\x87\x90\x87\x90\x87\x90\""));
}

TEST(ShiftJisForms, NoneForAFileWithoutCharactersOfTwoCodes) {
  EXPECT_EQ(DecodeSourceText("\x82\xa0\x95\x5c").forms, nullptr);
  EXPECT_EQ(DecodeSourceText("10 A=1").forms, nullptr);
  EXPECT_EQ(DecodeSourceText("\xe3\x81\x82").forms, nullptr);  // UTF-8
}

TEST(EncodeText, TheFirstCharacterTheEncodingCannotHold) {
  using enum TextEncoding;
  struct Case {
    std::u16string text;
    TextEncoding encoding;
    std::ptrdiff_t bad;
  };
  for (const auto& [text, encoding, bad] : {
           Case{u"", ShiftJis, -1},
           Case{u"10 A$=\"あ表ｱ①\"", ShiftJis, -1},
           Case{u"10 A$=\"€\"", ShiftJis, 7},
           Case{u"ab\r\ncdé", ShiftJis, 6},  // counted across lines
           Case{u"a\U0001F600", ShiftJis, 1},
           Case{u"a\uFDD2", ShiftJis, 1},  // U+2028, which code page 932 lacks
           Case{u"a\u00ff", Latin1, -1},
           Case{u"ab\u0100", Latin1, 2},
           Case{u"\r\n\U0001F600", Latin1, 2},
           Case{u"a\uFDD3", Latin1, 1},
           Case{u"a€\U0001F600\uFDD2", Utf8, -1},
           Case{u"a\xD800" u"b", Utf8, 1},         // a high surrogate alone
           Case{u"ab\xDC00", Utf8, 2},             // a low surrogate alone
           Case{u"\U0001F600\xD83D", Utf8, 2},     // a pair, then half of one
           Case{u"\xDE00\U0001F600", Utf8, 0},
       }) {
    std::string out;
    EXPECT_EQ(EncodeText(text, encoding, out), bad) << Hex(text) << " in " << EncodingName(encoding);
    TextEncoder encoder(encoding);
    EXPECT_EQ(encoder.Encode(text, out), bad == -1) << Hex(text) << " in " << EncodingName(encoding);
  }
}

TEST(EncodeText, AppendsToWhatIsThere) {
  std::string out = "x";
  EXPECT_EQ(EncodeText(u"\u3042", TextEncoding::Utf8, out), -1);
  EXPECT_EQ(EncodeText(u"\u3042", TextEncoding::ShiftJis, out), -1);
  EXPECT_EQ(EncodeText(u"\u00e9", TextEncoding::Latin1, out), -1);
  EXPECT_EQ(Hex(out), Hex("x\xe3\x81\x82\x82\xa0\xe9"));
}

TEST(TextEncoder, ReplacesItsOutputEachTime) {
  TextEncoder encoder(TextEncoding::ShiftJis);
  std::string out = "old";
  EXPECT_TRUE(encoder.Encode(u"\u9AD9\u2252", out));
  EXPECT_EQ(Hex(out), Hex("\xfb\xfc\x81\xe0"));  // standard codes
  EXPECT_TRUE(encoder.Encode(u"A", out));
  EXPECT_EQ(out, "A");
  TextEncoder utf8(TextEncoding::Utf8);
  EXPECT_TRUE(utf8.Encode(u"a\uFDD2b\uFDD3", out));
  EXPECT_EQ(Hex(out), Hex("a\xe2\x80\xa8" "b\xe2\x80\xa9"));
  EXPECT_EQ(utf8.encoding(), TextEncoding::Utf8);
}

TEST(Separators, StandInsInTheEditorSeparatorsOutside) {
  EXPECT_EQ(StoodFor(kLineSeparatorStandIn), u'\u2028');
  EXPECT_EQ(StoodFor(kParagraphSeparatorStandIn), u'\u2029');
  EXPECT_EQ(StoodFor(u'a'), u'a');
  EXPECT_EQ(StoodFor(u'\u2028'), u'\u2028');
  EXPECT_EQ(WithStandIns(u"a\u2028b\u2029c\n"), u"a\uFDD2b\uFDD3c\n");
  EXPECT_EQ(WithSeparators(u"a\uFDD2b\uFDD3c\n"), u"a\u2028b\u2029c\n");
  EXPECT_EQ(WithSeparators(WithStandIns(u"\u2029\u2028")), u"\u2029\u2028");
  // Encoded, a stand-in is what it stands for.
  EXPECT_EQ(Hex(Encoded(u"\uFDD3", TextEncoding::Utf8)), Hex("\xe2\x80\xa9"));
}

TEST(EncodingName, AsTheWindowShowsIt) {
  EXPECT_EQ(EncodingName(TextEncoding::Utf8), "UTF-8");
  EXPECT_EQ(EncodingName(TextEncoding::ShiftJis), "Shift_JIS");
  EXPECT_EQ(EncodingName(TextEncoding::Latin1), "ISO-8859-1");
}

}  // namespace
}  // namespace tamso::text
