#include "code_page_932_from_qt.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>

#include "bytes.h"

namespace tamso {

// Code page 932 as the system's ICU holds it. ASCII is taken as Windows reads
// it: Debian's ICU serves the code page from IBM's table, which trades the
// controls 0x1A, 0x1C and 0x7F around.
CodePage932FromQt ReadCodePage932FromQt() {
  CodePage932FromQt table;
  table.characters.assign(1 << 16, 0);
  table.codes.assign(1 << 16, 0);
  table.shared.assign(1 << 16, false);
  for (char16_t c = 0; c < 0x80; ++c) {
    table.characters[c] = c;
    table.codes[c] = c;
  }
  QStringDecoder decoder("windows-31j");
  QStringEncoder encoder("windows-31j");
  if (!decoder.isValid() || !encoder.isValid()) return table;
  table.valid = true;
  // What ICU reads one code as; ASCII and its substitute for a code it does
  // not know (U+001A, U+FFFD) are no character of a multi-byte code. (Its
  // error flag outlives resetState(), so it tells nothing here.)
  const auto decode = [&decoder](QByteArrayView code) -> char16_t {
    decoder.resetState();
    const QString text = decoder.decode(code);
    if (text.size() != 1) return 0;
    const char16_t c = text[0].unicode();
    return c < 0x80 || c == 0xFFFD ? 0 : c;
  };
  std::vector<std::uint16_t> codeCount(1 << 16);
  const auto add = [&](std::uint16_t code, QByteArrayView bytes) {
    if (const char16_t c = decode(bytes)) {
      table.characters[code] = c;
      ++codeCount[c];
    }
  };
  for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
    if (ShiftJisLeadByte(byte)) continue;
    const char single = static_cast<char>(byte);
    add(static_cast<std::uint16_t>(byte), QByteArrayView(&single, 1));
  }
  for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
    if (!ShiftJisLeadByte(lead)) continue;
    for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
      if (trail == 0x7F) continue;
      const char pair[] = {static_cast<char>(lead), static_cast<char>(trail)};
      add(static_cast<std::uint16_t>(lead << 8 | trail), QByteArrayView(pair, 2));
    }
  }
  // The standard code is the one ICU writes, as Windows does; a code of its
  // own reads back as the character, else the first code that reads as it.
  for (std::uint32_t code = 0x80; code < (1 << 16); ++code) {
    const char16_t c = table.characters[code];
    if (c == 0 || table.codes[c] != 0) continue;
    table.shared[c] = codeCount[c] > 1;
    encoder.resetState();
    const QByteArray bytes = encoder.encode(QStringView(&c, 1));
    const std::uint16_t written =
        bytes.size() == 1   ? static_cast<unsigned char>(bytes[0])
        : bytes.size() == 2 ? static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) << 8 |
                                                         static_cast<unsigned char>(bytes[1]))
                            : 0;
    table.codes[c] = written != 0 && table.characters[written] == c ? written
                                                                    : static_cast<std::uint16_t>(code);
  }
  return table;
}

}  // namespace tamso
