// Any bytes as an S-record file: the reader reports or lists and never
// crashes; read as a source, our own output lists what was converted.
#include <cstdint>
#include <string>
#include <string_view>

#include "conversion.h"
#include "image_reader.h"
#include "srecord_invariants.h"

namespace {

tamso::ImageReport ReadBack(std::string_view text, std::size_t* listed) {
  tamso::MemoryByteSource bytes(text);
  tamso::SplitLineSource records(bytes);
  const tamso::ImageReader reader(records);
  return reader.Check(std::nullopt, [&](const tamso::StoredLineView& line) {
    *listed += tamso::ListingLine(line.number, line.text).size();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t listed = 0;
  ReadBack(input, &listed);

  tamso::MemoryByteSource bytes(input);
  tamso::SplitLineSource lines(bytes);
  tamso::StringSink sink;
  const auto converted = tamso::ConvertLines(lines, "$10000", sink);
  const auto report = ReadBack(sink.Text(), &listed);
  tamso::fuzz::Check(report.ok(), "our own output does not verify");
  tamso::fuzz::Check(report.storedLines == converted.storedLines, "the listing misses stored lines");
  return 0;
}
