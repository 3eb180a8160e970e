// Any bytes as an S-record file: the reader reports and lists (picking up
// after damage) and never crashes; read as a source, our own output
// verifies and lists what was converted.
#include <cstdint>
#include <string>
#include <string_view>

#include "convert/conversion.h"
#include "image/image_reader.h"
#include "srecord_invariants.h"

namespace {

// ReadBack holds one text's check report together with the counts from one listing pass: how many
// stored lines were listed and how many lost stretches were reported.
struct ReadBack {
  tamso::ImageReport report;
  std::size_t listed = 0;
  std::size_t lost = 0;
};

// Read checks the whole text and then lists it with no start named (std::nullopt). Every lost
// stretch must carry text. The error list may hold at most 2 * kShownErrors + 3 entries, even when
// more errors are counted.
ReadBack Read(std::string_view text) {
  tamso::MemoryByteSource bytes(text);
  const tamso::ImageReader reader(bytes);
  ReadBack read;
  read.report = reader.Check();
  reader.List(
      std::nullopt, [&](const tamso::StoredLineView&) { ++read.listed; },
      [&](const tamso::LostStretch& lost) {
        tamso::fuzz::Check(!lost.text().empty(), "a lost stretch without a text");
        ++read.lost;
      });
  tamso::fuzz::Check(read.report.errors.size() <= 2 * tamso::kShownErrors + 3, "errors past the cap are kept");
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const ReadBack any = Read(input);
  // A report that is not ok must count at least one error. A sound report must also list exactly
  // its stored lines and lose none.
  tamso::fuzz::Check(any.report.ok() || any.report.errorCount > 0, "an unsound image without errors");
  if (any.report.ok()) {
    tamso::fuzz::Check(any.lost == 0, "a sound image lost stored lines");
    tamso::fuzz::Check(any.listed == any.report.storedLines, "a sound image lists other lines than it checks");
  }

  // The same bytes are then converted as source text to $10000. Reading that output back must
  // verify and must find exactly the converter's stored-line count, both in the check and in the
  // listing.
  tamso::MemoryByteSource bytes(input);
  tamso::SplitLineSource lines(bytes);
  tamso::StringSink sink;
  const auto converted = tamso::ConvertLines(lines, "$10000", sink);
  const ReadBack ours = Read(sink.Text());
  tamso::fuzz::Check(ours.report.ok(), "our own output does not verify");
  tamso::fuzz::Check(ours.report.storedLines == converted.storedLines, "the check misses stored lines");
  tamso::fuzz::Check(ours.listed == converted.storedLines, "the listing misses stored lines");
  return 0;
}
