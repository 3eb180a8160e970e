#include "source_text.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <algorithm>
#include <memory>

namespace tamso {
namespace {

// Code page 932 through Qt's ICU-backed converters.
constexpr const char* kShiftJisCodec = "windows-31j";

// Debian's ICU serves code page 932 from IBM's table, which trades three
// ASCII controls around (byte 0x1A reads as U+001C, 0x1C as U+007F, 0x7F as
// U+001A). The editor gets the controls as Windows reads them; the bytes
// are the same either way.
bool ShiftJisSwapsControls() {
  static const bool swaps = [] {
    QStringDecoder decoder(kShiftJisCodec);
    return decoder.isValid() && QString(decoder.decode(QByteArrayView("\x1a"))) == QChar(0x1C);
  }();
  return swaps;
}

// The three controls as Windows reads the bytes 0x1A, 0x1C, 0x7F, and as
// IBM's table reads the same bytes.
constexpr char16_t kWindowsControls[] = {0x1A, 0x1C, 0x7F};
constexpr char16_t kIbmControls[] = {0x1C, 0x7F, 0x1A};

// Replaces each character of `from` by the one at its place in `to`.
void MapControls(QString& text, const char16_t (&from)[3], const char16_t (&to)[3]) {
  for (QChar& c : text) {
    for (int i = 0; i < 3; ++i) {
      if (c.unicode() == from[i]) {
        c = QChar(to[i]);
        break;
      }
    }
  }
}

void FromIbmControls(QString& text) { MapControls(text, kIbmControls, kWindowsControls); }
void ToIbmControls(QString& text) { MapControls(text, kWindowsControls, kIbmControls); }

}  // namespace

// Both directions of one encoding, reused across calls.
class Codec {
 public:
  explicit Codec(TextEncoding encoding)
      : decoder_(Open<QStringDecoder>(encoding, QStringConverter::Flag::ConvertInitialBom)),
        encoder_(Open<QStringEncoder>(encoding, QStringConverter::Flag::Default)),
        swapControls_(encoding == TextEncoding::ShiftJis && ShiftJisSwapsControls()) {}

  bool isValid() const { return decoder_.isValid() && encoder_.isValid(); }

  QString Decode(QByteArrayView bytes) {
    decoder_.resetState();
    QString text = decoder_.decode(bytes);
    if (swapControls_) FromIbmControls(text);
    return text;
  }

  QByteArray Encode(QStringView text) {
    encoder_.resetState();
    if (!swapControls_) return encoder_.encode(text);
    QString swapped = text.toString();
    ToIbmControls(swapped);
    return encoder_.encode(swapped);
  }

  // The converters put a substitute in place of what they cannot map, so a
  // lossy conversion shows as a text that does not read back.
  bool Holds(QStringView text, QByteArray& bytes) {
    bytes = Encode(text);
    return Decode(bytes) == text;
  }

 private:
  template <typename Converter>
  static Converter Open(TextEncoding encoding, QStringConverter::Flags flags) {
    switch (encoding) {
      case TextEncoding::Utf8:
        return Converter(QStringConverter::Utf8, flags);
      case TextEncoding::ShiftJis:
        return Converter(kShiftJisCodec, flags);
      case TextEncoding::Latin1:
        break;
    }
    return Converter(QStringConverter::Latin1, flags);
  }

  QStringDecoder decoder_;  // keeps a byte order mark, so it is written back
  QStringEncoder encoder_;
  bool swapControls_;
};

namespace {

// Characters the editor's document does not keep as they are: it starts a
// new paragraph at these, and a line separator shows as a line break.
bool EditorChangesText(QStringView text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) {
    const char16_t u = c.unicode();
    return u == QChar::LineSeparator || u == QChar::ParagraphSeparator || u == 0xFDD0 ||
           u == 0xFDD1;
  });
}

bool IsAscii(QStringView text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

bool IsAscii(QByteArrayView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char b) { return (b & 0x80) == 0; });
}

// Whether the encoding keeps every ASCII character as its own byte, both
// ways; then an ASCII text needs no converter. Asked of the converter once.
bool KeepsAscii(TextEncoding encoding) {
  static const auto keeps = [](TextEncoding e) {
    QString text;
    for (char16_t u = 0; u < 0x80; ++u) text += QChar(u);
    const QByteArray ascii = text.toLatin1();
    Codec codec(e);
    return codec.isValid() && codec.Encode(text) == ascii && codec.Decode(ascii) == text;
  };
  static const bool utf8 = keeps(TextEncoding::Utf8);
  static const bool shiftJis = keeps(TextEncoding::ShiftJis);
  static const bool latin1 = keeps(TextEncoding::Latin1);
  switch (encoding) {
    case TextEncoding::Utf8:
      return utf8;
    case TextEncoding::ShiftJis:
      return shiftJis;
    case TextEncoding::Latin1:
      break;
  }
  return latin1;
}

}  // namespace

QString EncodingName(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8:
      return QStringLiteral("UTF-8");
    case TextEncoding::ShiftJis:
      return QStringLiteral("Shift_JIS");
    case TextEncoding::Latin1:
      break;
  }
  return QStringLiteral("ISO-8859-1");
}

DecodedText DecodeSourceText(std::string_view bytes) {
  const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
  // What the UTF-8 round trip below would give, without the converters.
  if (KeepsAscii(TextEncoding::Utf8) && IsAscii(view)) {
    return {TextEncoding::Utf8, QString::fromLatin1(view)};
  }
  for (const auto encoding : {TextEncoding::Utf8, TextEncoding::ShiftJis}) {
    Codec codec(encoding);
    if (!codec.isValid()) continue;
    QString text = codec.Decode(view);
    if (!EditorChangesText(text) && QByteArrayView(codec.Encode(text)) == view) {
      return {encoding, std::move(text)};
    }
  }
  return {TextEncoding::Latin1, QString::fromLatin1(view)};
}

qsizetype EncodeText(QStringView text, TextEncoding encoding, std::string& out) {
  if (KeepsAscii(encoding) && IsAscii(text)) {
    const QByteArray bytes = text.toLatin1();
    out.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return -1;
  }
  Codec codec(encoding);
  QByteArray bytes;
  if (codec.Holds(text, bytes)) {
    out.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return -1;
  }
  // Find the culprit one character at a time; only taken on failure.
  for (qsizetype i = 0; i < text.size();) {
    const qsizetype length =
        text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 2 : 1;
    if (!codec.Holds(text.sliced(i, length), bytes)) return i;
    i += length;
  }
  return 0;  // every character alone reads back, the whole text does not
}

TextEncoder::TextEncoder(TextEncoding encoding)
    : encoding_(encoding), codec_(std::make_unique<Codec>(encoding)) {}

TextEncoder::~TextEncoder() = default;

bool TextEncoder::Encode(QStringView text, std::string& out) {
  if (!codec_->Holds(text, bytes_)) return false;
  out.assign(bytes_.constData(), static_cast<std::size_t>(bytes_.size()));
  return true;
}

}  // namespace tamso
