/*
 * Runs the core's UTF-16 text rules on QStrings, handing the core each string's own buffer to
 * rewrite or fill, so that no copy is made.
 */
#include "source_text.h"

#include <utility>

namespace tamso {

QString EncodingName(TextEncoding encoding) {
  const std::string_view name = text::EncodingName(encoding);
  return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

QString WithSeparators(QString text) {
  // data() detaches a shared buffer, so the caller's string is left unchanged.
  text::PutSeparators(reinterpret_cast<char16_t*>(text.data()), static_cast<std::size_t>(text.size()));
  return text;
}

QString WithStandIns(QString text) {
  text::PutStandIns(reinterpret_cast<char16_t*>(text.data()), static_cast<std::size_t>(text.size()));
  return text;
}

DecodedText DecodeSourceText(std::string_view bytes) {
  // Room for the most any encoding makes, one unit a byte; no copy after.
  QString text(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
  text::DecodedInto decoded = text::DecodeSourceText(bytes, reinterpret_cast<char16_t*>(text.data()));
  // Keeps only the units the core wrote.
  text.truncate(static_cast<qsizetype>(decoded.length));
  return {decoded.encoding, std::move(text), std::move(decoded.forms)};
}

}  // namespace tamso
