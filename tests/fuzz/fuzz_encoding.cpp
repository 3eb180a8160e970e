// Any file bytes: the source-text decoding gives a text that its encoding
// writes back to exactly the same bytes, with the file's own codes for characters
// that code page 932 has two codes for; written with the standard codes
// instead, the text still reads back the same as Shift-JIS.
#include <cstdint>
#include <string>
#include <string_view>

#include "text/source_text.h"
#include "srecord_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const tamso::text::DecodedText decoded = tamso::text::DecodeSourceText(bytes);
  std::string encoded;
  tamso::fuzz::Check(
      tamso::text::EncodeText(decoded.text, decoded.encoding, encoded, decoded.forms.get()) == -1,
      "a decoded character does not encode back");
  tamso::fuzz::Check(encoded == bytes, "the bytes do not come back");

  if (decoded.encoding == tamso::text::TextEncoding::ShiftJis) {
    std::string standard;
    tamso::fuzz::Check(tamso::text::EncodeText(decoded.text, decoded.encoding, standard) == -1,
                       "a decoded character has no standard code");
    tamso::fuzz::Check(standard.size() == bytes.size(), "a standard code has another length");
    // (They may make valid UTF-8, which is then read as UTF-8.)
    const tamso::text::DecodedText again = tamso::text::DecodeSourceText(standard);
    tamso::fuzz::Check(again.encoding != tamso::text::TextEncoding::ShiftJis || again.text == decoded.text,
                       "the standard codes read as another text");
  }
  return 0;
}
