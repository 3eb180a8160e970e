/*
 * Writes a read-back image's listing to an output sink, passing doubtful lines and lost stretches
 * to a callback, and words a sound image's summary.
 */
#include "image/read_back.h"

#include "errors.h"

namespace tamso {

void WriteListing(const ImageReader& reader, std::optional<std::uint32_t> start, OutputSink& out,
                  const std::function<void(std::size_t line, const std::string& text)>& onError) {
  std::string text;
  reader.List(
      start,
      [&](const StoredLineView& line) {
        text.clear();
        AppendListingLine(text, line.number, line.text);
        out.Write(text);
        if (line.doubtful()) onError(line.line, DoubtfulText(line) + " (listed)");
      },
      [&](const LostStretch& lost) { onError(lost.firstRecordLine, lost.text()); });
  out.Flush();
}

std::string ImageSummary(const ImageReport& report) {
  // The end is one past the last byte, so an image ending before $00010020 shows $0001001F.
  return Counted(report.records, "record") + ", " + Counted(report.storedLines, "stored line") + ", " +
         Address(report.start) + "-" + Address(report.end - 1);
}

}  // namespace tamso
