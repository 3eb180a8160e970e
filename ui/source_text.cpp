#include "source_text.h"

#include <QSet>
#include <QStringDecoder>
#include <QStringEncoder>
#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "bytes.h"

namespace tamso {
namespace {

// Code page 932 as the system's ICU holds it (Qt's converters).
constexpr const char* kShiftJisCodec = "windows-31j";

// Code page 932 in both directions, built once from ICU's converters. ASCII
// is taken as Windows reads it: Debian's ICU serves the code page from IBM's
// table, which trades the controls 0x1A, 0x1C and 0x7F around.
class ShiftJisTable {
 public:
  static const ShiftJisTable& Get() {
    static const ShiftJisTable table;
    return table;
  }

  // The character of a code: one byte, or lead byte << 8 | trail byte; 0
  // when the code is none of code page 932.
  char16_t CharacterOf(std::uint16_t code) const { return characters_[code]; }
  // The standard code of a character (what Windows writes for it); 0 when
  // the code page has none.
  std::uint16_t CodeOf(char16_t c) const { return codes_[c]; }
  // Whether more than one code reads as `c`.
  bool HasOtherCodes(char16_t c) const { return shared_[c]; }

 private:
  ShiftJisTable() : characters_(1 << 16), codes_(1 << 16), shared_(1 << 16) {
    for (char16_t c = 0; c < 0x80; ++c) {
      characters_[c] = c;
      codes_[c] = c;
    }
    QStringDecoder decoder(kShiftJisCodec);
    QStringEncoder encoder(kShiftJisCodec);
    if (!decoder.isValid() || !encoder.isValid()) return;
    // What ICU reads one code as; ASCII and its substitute for a code it
    // does not know (U+001A, U+FFFD) are no character of a multi-byte code.
    // (Its error flag outlives resetState(), so it tells nothing here.)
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
        characters_[code] = c;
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
    // The standard code is the one ICU writes, as Windows does; a code of
    // its own reads back as the character.
    for (std::uint32_t code = 0x80; code < (1 << 16); ++code) {
      const char16_t c = characters_[code];
      if (c == 0 || codes_[c] != 0) continue;
      shared_[c] = codeCount[c] > 1;
      encoder.resetState();
      const QByteArray bytes = encoder.encode(QStringView(&c, 1));
      const std::uint16_t written =
          bytes.size() == 1   ? static_cast<unsigned char>(bytes[0])
          : bytes.size() == 2 ? static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) << 8 |
                                                           static_cast<unsigned char>(bytes[1]))
                              : 0;
      codes_[c] = written != 0 && characters_[written] == c ? written
                                                            : static_cast<std::uint16_t>(code);
    }
  }

  std::vector<char16_t> characters_;
  std::vector<std::uint16_t> codes_;
  std::vector<bool> shared_;
};

bool IsLineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }
bool IsLineBreak(QChar c) { return IsLineBreak(c.unicode()); }
bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// Calls `visit(from, to)` for each line of `units` (CR and LF end lines).
template <typename Units, typename Visit>
void ForEachLine(const Units& units, Visit visit) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(units.size()); ++i) {
    if (IsLineBreak(units[i])) {
      visit(from, i);
      from = i + 1;
    }
  }
  visit(from, static_cast<std::size_t>(units.size()));
}

// Keeps the bytes of every line whose text is one of `texts`, in order: a
// line that used two codes for one character, and each line that reads the
// same. CR and LF are never part of a double-byte code, so the lines of the
// bytes are the lines of the text.
void KeepLines(std::string_view bytes, const QString& text, const QSet<QString>& texts,
               ShiftJisForms& forms) {
  std::vector<std::pair<std::size_t, std::size_t>> byteLines;
  ForEachLine(bytes, [&](std::size_t from, std::size_t to) { byteLines.emplace_back(from, to); });
  std::size_t n = 0;
  ForEachLine(QStringView(text), [&](std::size_t from, std::size_t to) {
    const auto [byteFrom, byteTo] = byteLines[n++];
    QString line = text.mid(static_cast<qsizetype>(from), static_cast<qsizetype>(to - from));
    if (texts.contains(line)) {
      forms.KeepLine(std::move(line), QByteArray(bytes.data() + byteFrom,
                                                 static_cast<qsizetype>(byteTo - byteFrom)));
    }
  });
}

// Decodes code page 932 into `text`, noting in `forms` the codes of the
// characters that have more than one. False at a byte that is no character.
bool DecodeShiftJis(std::string_view bytes, QString& text, ShiftJisForms& forms) {
  const ShiftJisTable& table = ShiftJisTable::Get();
  text.resize(static_cast<qsizetype>(bytes.size()));
  char16_t* out = reinterpret_cast<char16_t*>(text.data());
  qsizetype length = 0;
  qsizetype lineStart = 0;
  bool mixedLine = false;  // the line uses another code than the file did before
  QSet<QString> mixedLines;
  const auto endLine = [&] {
    if (mixedLine) {
      mixedLines.insert(QString(reinterpret_cast<const QChar*>(out + lineStart), length - lineStart));
    }
    mixedLine = false;
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    std::uint16_t code = byte;
    if (ShiftJisLeadByte(byte)) {
      if (i + 1 == bytes.size()) return false;
      code = static_cast<std::uint16_t>(byte << 8 | static_cast<unsigned char>(bytes[i + 1]));
    }
    const char16_t c = table.CharacterOf(code);
    if (c == 0 && code != 0) return false;
    if (IsLineBreak(c)) {
      endLine();
      lineStart = length + 1;
    } else if (table.HasOtherCodes(c) && !forms.Note(c, code)) {
      mixedLine = true;
    }
    out[length++] = c;
    i += code > 0xFF ? 2 : 1;
  }
  endLine();
  text.truncate(length);
  if (!mixedLines.isEmpty()) KeepLines(bytes, text, mixedLines, forms);
  return true;
}

// Encodes one line (no line break in it) in code page 932.
qsizetype EncodeShiftJisLine(QStringView line, const ShiftJisForms* forms, std::string& out) {
  const ShiftJisTable& table = ShiftJisTable::Get();
  for (qsizetype i = 0; i < line.size(); ++i) {
    const char16_t c = line[i].unicode();
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    std::uint16_t code = table.CodeOf(c);
    if (code == 0) return i;
    if (forms && table.HasOtherCodes(c)) code = forms->CodeFor(c, code);
    if (code > 0xFF) out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
  }
  return -1;
}

// Encodes a text in code page 932, line by line: a line that used two codes
// for one character and is as it was gets its own bytes back.
qsizetype EncodeShiftJis(QStringView text, const ShiftJisForms* forms, std::string& out) {
  const bool mixedLines = forms && forms->hasMixedLines();
  QHash<QString, qsizetype> seen;  // how often each kept line came so far
  for (qsizetype start = 0; start <= text.size();) {
    qsizetype end = start;
    while (end < text.size() && !IsLineBreak(text[end].unicode())) ++end;
    const QStringView line = text.sliced(start, end - start);
    const QByteArray* kept = nullptr;
    if (mixedLines && !line.isEmpty()) {
      const QString key = line.toString();
      kept = forms->MixedLine(key, seen[key]++);
    }
    if (kept) {
      out.append(kept->constData(), static_cast<std::size_t>(kept->size()));
    } else if (const qsizetype bad = EncodeShiftJisLine(line, forms, out); bad >= 0) {
      return start + bad;
    }
    if (end == text.size()) break;
    out.push_back(static_cast<char>(text[end].unicode()));
    start = end + 1;
  }
  return -1;
}

}  // namespace

const QByteArray* ShiftJisForms::MixedLine(const QString& line, qsizetype n) const {
  const auto found = mixedLines_.constFind(line);
  if (found == mixedLines_.constEnd()) return nullptr;
  return &(*found)[std::min(n, found->size() - 1)];
}

bool ShiftJisForms::Note(char16_t c, std::uint16_t code) {
  const auto found = codes_.constFind(c);
  if (found != codes_.constEnd()) return *found == code;
  codes_.insert(c, code);
  return true;
}

// Both directions of UTF-8 or Latin-1, reused across calls.
class Codec {
 public:
  explicit Codec(TextEncoding encoding)
      : decoder_(Open<QStringDecoder>(encoding, QStringConverter::Flag::ConvertInitialBom)),
        encoder_(Open<QStringEncoder>(encoding, QStringConverter::Flag::Default)) {}

  bool isValid() const { return decoder_.isValid() && encoder_.isValid(); }

  QString Decode(QByteArrayView bytes) {
    decoder_.resetState();
    return decoder_.decode(bytes);
  }

  QByteArray Encode(QStringView text) {
    encoder_.resetState();
    return encoder_.encode(text);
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
    return Converter(encoding == TextEncoding::Utf8 ? QStringConverter::Utf8 : QStringConverter::Latin1,
                     flags);
  }

  QStringDecoder decoder_;  // keeps a byte order mark, so it is written back
  QStringEncoder encoder_;
};

namespace {

bool IsStandIn(char16_t c) { return c == kLineSeparatorStandIn || c == kParagraphSeparatorStandIn; }

// Characters the editor's document keeps for itself (frame marks), and the
// stand-ins for the separators: a text that holds them would not come out
// of the editor as it went in.
bool HoldsEditorCharacters(QStringView text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) {
    const char16_t u = c.unicode();
    return u == 0xFDD0 || u == 0xFDD1 || IsStandIn(u);
  });
}

// Puts the stand-ins in place of the separators the editor would break at.
void StandInForSeparators(QString& text) {
  text.replace(QChar::LineSeparator, QChar(kLineSeparatorStandIn));
  text.replace(QChar::ParagraphSeparator, QChar(kParagraphSeparatorStandIn));
}

// `text` with the separators the stand-ins stand for; `storage` holds the
// copy made when there are any.
QStringView TextToEncode(QStringView text, QString& storage) {
  if (std::none_of(text.begin(), text.end(), [](QChar c) { return IsStandIn(c.unicode()); })) {
    return text;
  }
  storage = WithSeparators(text.toString());
  return storage;
}

bool IsAscii(QStringView text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

bool IsAscii(QByteArrayView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char b) { return (b & 0x80) == 0; });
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

char16_t StoodFor(char16_t c) {
  if (c == kLineSeparatorStandIn) return QChar::LineSeparator;
  if (c == kParagraphSeparatorStandIn) return QChar::ParagraphSeparator;
  return c;
}

QString WithSeparators(QString text) {
  for (QChar& c : text) c = QChar(StoodFor(c.unicode()));
  return text;
}

DecodedText DecodeSourceText(std::string_view bytes) {
  const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
  // ASCII reads the same in every encoding; what is typed into it is meant
  // for the target, which reads code page 932.
  if (IsAscii(view)) return {TextEncoding::ShiftJis, QString::fromLatin1(view), nullptr};
  // Shift-JIS text is rarely valid UTF-8, while UTF-8 text can be valid
  // Shift-JIS (as half-width katakana): UTF-8 is tried first.
  Codec utf8(TextEncoding::Utf8);
  if (utf8.isValid()) {
    QString text = utf8.Decode(view);
    if (!HoldsEditorCharacters(text) && QByteArrayView(utf8.Encode(text)) == view) {
      // The separators are characters of the text like any other, not breaks.
      StandInForSeparators(text);
      return {TextEncoding::Utf8, std::move(text), nullptr};
    }
  }
  auto forms = std::make_shared<ShiftJisForms>();
  QString text;
  if (DecodeShiftJis(bytes, text, *forms) && !HoldsEditorCharacters(text)) {
    if (forms->empty()) forms.reset();
    return {TextEncoding::ShiftJis, std::move(text), std::move(forms)};
  }
  return {TextEncoding::Latin1, QString::fromLatin1(view), nullptr};
}

qsizetype EncodeText(QStringView editorText, TextEncoding encoding, std::string& out,
                     const ShiftJisForms* forms) {
  QString storage;
  const QStringView text = TextToEncode(editorText, storage);
  if (encoding == TextEncoding::ShiftJis) return EncodeShiftJis(text, forms, out);
  if (IsAscii(text)) {
    out.reserve(out.size() + static_cast<std::size_t>(text.size()));
    for (const QChar c : text) out.push_back(static_cast<char>(c.unicode()));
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
    : encoding_(encoding),
      codec_(encoding == TextEncoding::ShiftJis ? nullptr : std::make_unique<Codec>(encoding)) {}

TextEncoder::~TextEncoder() = default;

bool TextEncoder::Encode(QStringView editorText, std::string& out) {
  const QStringView text = TextToEncode(editorText, separators_);
  if (!codec_) {
    out.clear();
    return EncodeShiftJis(text, nullptr, out) == -1;
  }
  if (!codec_->Holds(text, bytes_)) return false;
  out.assign(bytes_.constData(), static_cast<std::size_t>(bytes_.size()));
  return true;
}

QString WithStandIns(QString text) {
  StandInForSeparators(text);
  return text;
}

}  // namespace tamso
