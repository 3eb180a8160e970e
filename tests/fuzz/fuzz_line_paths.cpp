// Any lines: the normaliser's 16-byte path and its portable path give the
// bytes of the plain reference, and so do the records encoded from them.
#include <cstdint>
#include <string>
#include <string_view>

#include "../reference_codec.h"
#include "convert/normalise.h"
#include "convert/srecord.h"
#include "srecord_invariants.h"

namespace {

void CheckLine(std::string_view line, tamso::ConversionState& state,
               tamso::reference::Encoder& reference) {
  const tamso::reference::Normalised expected = tamso::reference::Normalise(line);
  tamso::NormalisedLine vector, portable;
  tamso::NormaliseLine(line, vector);
  tamso::NormaliseLinePortably(line, portable);
  const bool tabOrMark = expected.text.find_first_of("\t\x1A") != std::string::npos;
  for (const auto* out : {&vector, &portable}) {
    tamso::fuzz::Check(out->text() == expected.text, "normalised text differs");
    tamso::fuzz::Check(out->cut() == expected.cut, "cut differs");
    tamso::fuzz::Check(out->holdsTabOrMark() == tabOrMark, "TAB-or-mark flag differs");
  }
  if (const auto program = tamso::ParseProgramLine(vector)) {
    tamso::EncodeProgramLine(*program, state);
  }
  reference.Line(expected.text);
}

}  // namespace

// The input's lines end at LF; the first four bytes, when there are four,
// are the address.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::uint32_t address = 0x10000;
  if (input.size() >= 4) {
    address = static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16 |
              static_cast<std::uint32_t>(data[2]) << 8 | data[3];
    input.remove_prefix(4);
  }
  tamso::StringSink sink;
  tamso::ConversionState state{&sink, address, false};
  tamso::reference::Encoder reference;
  reference.address = address;
  while (!input.empty() && !state.endOfText) {
    const auto end = input.find('\n');
    CheckLine(input.substr(0, end), state, reference);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  tamso::EncodeLine({}, true, state);
  reference.End();
  tamso::fuzz::Check(sink.Text() == reference.text, "records differ from the reference");
  tamso::fuzz::Check(state.endOfText == reference.endOfText, "end-of-text mark seen differently");
  return 0;
}
