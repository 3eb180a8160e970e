// The core's source-text rules against Qt's converters, which the window
// used before the rules moved into the core: code page 932's table for
// every one- and two-byte code in both directions, and which bytes are
// UTF-8, for every code point and the malformed sequences around them.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>
#include <cstdint>
#include <string>

#include "code_page_932_from_qt.h"
#include "text/code_page_932.h"
#include "text/source_text.h"

namespace tamso::text {
namespace {

TEST(CodePage932, TheCommittedTableIsQtsConverter) {
  const CodePage932FromQt qt = ReadCodePage932FromQt();
  ASSERT_TRUE(qt.valid) << "Qt has no converter for windows-31j";
  const CodePage932& table = CodePage932::Get();
  int differences = 0;
  for (std::uint32_t i = 0; i < (1 << 16) && differences < 20; ++i) {
    const auto code = static_cast<std::uint16_t>(i);
    const auto c = static_cast<char16_t>(i);
    if (table.CharacterOf(code) != qt.characters[i]) {
      ++differences;
      ADD_FAILURE() << std::hex << "code 0x" << i << " reads as 0x" << int{table.CharacterOf(code)}
                    << ", Qt reads 0x" << int{qt.characters[i]};
    }
    if (table.CodeOf(c) != qt.codes[i]) {
      ++differences;
      ADD_FAILURE() << std::hex << "U+" << i << " is written 0x" << table.CodeOf(c) << ", Qt writes 0x"
                    << qt.codes[i];
    }
    if (table.HasOtherCodes(c) != qt.shared[i]) {
      ++differences;
      ADD_FAILURE() << std::hex << "U+" << i << (qt.shared[i] ? " has" : " has no") << " other codes in Qt's";
    }
  }
}

// Whether the window took `bytes` for UTF-8 when Qt decoded it: the text
// encodes back to the bytes and holds none of the editor's characters.
bool QtTakesForUtf8(const QByteArray& bytes, QString& text) {
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
  QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Default);
  text = decoder.decode(bytes);
  if (QByteArray(encoder.encode(text)) != bytes) return false;
  for (const QChar c : text) {
    if (c.unicode() >= 0xFDD0 && c.unicode() <= 0xFDD3) return false;
  }
  return true;
}

// Checks one byte sequence, which holds a byte above ASCII; false on a
// difference, after reporting it.
bool SameUtf8Verdict(const QByteArray& bytes) {
  QString qtText;
  const bool qtUtf8 = QtTakesForUtf8(bytes, qtText);
  const DecodedText decoded = DecodeSourceText(std::string_view(bytes.constData(), bytes.size()));
  const bool utf8 = decoded.encoding == TextEncoding::Utf8;
  if (utf8 != qtUtf8) {
    ADD_FAILURE() << bytes.toHex(' ').constData() << (qtUtf8 ? " is" : " is not") << " UTF-8 to Qt";
    return false;
  }
  qtText.replace(QChar(0x2028), QChar(kLineSeparatorStandIn));
  qtText.replace(QChar(0x2029), QChar(kParagraphSeparatorStandIn));
  if (utf8 && decoded.text != qtText.toStdU16String()) {
    ADD_FAILURE() << bytes.toHex(' ').constData() << " reads as another text than Qt's";
    return false;
  }
  return true;
}

QByteArray Utf8Of(char32_t c) {  // any code point, surrogates too
  QByteArray bytes;
  if (c < 0x800) {
    bytes += static_cast<char>(0xC0 | c >> 6);
  } else if (c < 0x10000) {
    bytes += static_cast<char>(0xE0 | c >> 12);
    bytes += static_cast<char>(0x80 | (c >> 6 & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | c >> 18);
    bytes += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    bytes += static_cast<char>(0x80 | (c >> 6 & 0x3F));
  }
  bytes += static_cast<char>(0x80 | (c & 0x3F));
  return bytes;
}

TEST(Utf8, EveryCodePointAsQtsDecoderTakesIt) {
  int differences = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF && differences < 20; ++c) {
    if (!SameUtf8Verdict(Utf8Of(c))) ++differences;
  }
  // Overlong forms of a few code points.
  for (const char* overlong : {"\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xf0\x80\x80\x80",
                               "\xf0\x8f\xbf\xbf", "\xf8\x88\x80\x80\x80"}) {
    SameUtf8Verdict(QByteArray(overlong));
  }
}

TEST(Utf8, MalformedSequencesAsQtsDecoderTakesThem) {
  // Lead bytes of every kind followed by bytes at the edges of the ranges,
  // cut short at the end or before ASCII.
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  int differences = 0;
  for (unsigned lead = 0x80; lead <= 0xFF && differences < 20; ++lead) {
    for (const unsigned char second : edges) {
      for (const unsigned char third : edges) {
        for (const unsigned char fourth : edges) {
          const char sequence[] = {static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third),
                                   static_cast<char>(fourth)};
          for (const int length : {1, 2, 3, 4}) {
            const QByteArray bytes(sequence, length);
            if (!SameUtf8Verdict(bytes) || !SameUtf8Verdict(bytes + "B") || !SameUtf8Verdict("\xc3\xa9" + bytes)) {
              ++differences;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tamso::text
