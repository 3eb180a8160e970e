// Any file bytes: the window's decoding gives a text that its encoding writes
// back to exactly the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "source_text.h"
#include "srecord_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const tamso::DecodedText decoded = tamso::DecodeSourceText(bytes);
  std::string encoded;
  tamso::fuzz::Check(tamso::EncodeText(decoded.text, decoded.encoding, encoded) == -1,
                     "a decoded character does not encode back");
  tamso::fuzz::Check(encoded == bytes, "the bytes do not come back");
  return 0;
}
