// The window's side of the source-text rules (core/text/source_text.h):
// the same rules over Qt's strings, which are UTF-16 as the core's are, so
// that the window calls them without a copy.
#pragma once

#include <QString>
#include <QStringView>
#include <memory>
#include <string>
#include <string_view>

#include "text/source_text.h"

namespace tamso {

using text::kLineSeparatorStandIn;
using text::kParagraphSeparatorStandIn;
using text::ShiftJisForms;
using text::StoodFor;
using text::TextEncoding;

// The core's view of a Qt text.
inline std::u16string_view Utf16(QStringView text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// The name shown to the user.
QString EncodingName(TextEncoding encoding);

// `text` with what its stand-ins stand for, as it goes out of the editor.
QString WithSeparators(QString text);
// `text` with stand-ins for the separators, as it comes into the editor.
QString WithStandIns(QString text);

struct DecodedText {
  TextEncoding encoding = TextEncoding::ShiftJis;
  QString text;
  // Shift-JIS only: the codes of characters with more than one; null when
  // the file has none of them.
  std::shared_ptr<const ShiftJisForms> forms;
};

// text::DecodeSourceText into a QString.
DecodedText DecodeSourceText(std::string_view bytes);

// text::EncodeText of a Qt text.
inline qsizetype EncodeText(QStringView text, TextEncoding encoding, std::string& out,
                            const ShiftJisForms* forms = nullptr) {
  return text::EncodeText(Utf16(text), encoding, out, forms);
}

// text::TextEncoder of Qt texts.
class TextEncoder : public text::TextEncoder {
 public:
  using text::TextEncoder::TextEncoder;
  bool Encode(QStringView text, std::string& out) { return text::TextEncoder::Encode(Utf16(text), out); }
};

}  // namespace tamso
