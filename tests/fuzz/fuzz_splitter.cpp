// Any bytes, read in pieces of any size: the vector splitter gives exactly
// the lines of the reference splitter, and a NUL that ends the text is
// counted right.
#include <cstdint>
#include <string>
#include <string_view>

#include "reference_splitter.h"
#include "convert/source.h"
#include "srecord_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte is the piece size, the rest the source.
  const std::size_t piece = data[0] == 0 ? size : data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  tamso::testing::PiecewiseSource bytes{std::string(text), piece};
  tamso::SplitLineSource split(bytes);
  std::vector<tamso::testing::ReferenceLine> lines;
  for (tamso::SourceLine line; split.Next(line);) lines.push_back({std::string(line.bytes), line.cut});

  if (text.starts_with(tamso::kUtf8ByteOrderMark)) text.remove_prefix(tamso::kUtf8ByteOrderMark.size());
  tamso::testing::PiecewiseSource reference{std::string(text), piece};
  tamso::fuzz::Check(lines == tamso::testing::ReferenceSplit(reference), "the lines differ from the reference");

  const auto nul = split.EndedAtNul();
  const auto nulAt = text.find('\0');
  tamso::fuzz::Check(nul.has_value() == (nulAt != std::string_view::npos), "a NUL missed or made up");
  if (nul) tamso::fuzz::Check(nul->bytesAfter == text.size() - nulAt - 1, "the bytes after the NUL miscounted");
  return 0;
}
