// Editor text and the bytes of a source file: one encoding per file, chosen
// so that an unedited text gives back exactly the bytes it was read from.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <memory>
#include <string>
#include <string_view>

namespace tamso {

enum class TextEncoding { Utf8, ShiftJis, Latin1 };

// The name shown to the user.
QString EncodingName(TextEncoding encoding);

struct DecodedText {
  TextEncoding encoding = TextEncoding::Utf8;
  QString text;
};

// Decodes `bytes` with the first of UTF-8, Shift-JIS (code page 932) and
// Latin-1 whose text encodes back to the same bytes and loads into the
// editor unchanged. Latin-1 always does, so every file gets a text.
DecodedText DecodeSourceText(std::string_view bytes);

// Appends `text` in `encoding` to `out`. Returns -1, or the index of the
// first character the encoding cannot hold (`out` is then unspecified).
qsizetype EncodeText(QStringView text, TextEncoding encoding, std::string& out);

class Codec;

// Encodes one text after another in one encoding, reusing its converters.
class TextEncoder {
 public:
  explicit TextEncoder(TextEncoding encoding);
  ~TextEncoder();
  TextEncoding encoding() const { return encoding_; }
  // Replaces `out` with `text` in the encoding; false, leaving `out`
  // unspecified, when the encoding cannot hold every character of it.
  bool Encode(QStringView text, std::string& out);

 private:
  TextEncoding encoding_;
  std::unique_ptr<Codec> codec_;
  QByteArray bytes_;
};

}  // namespace tamso
