/*
 * Turns an image into the bytes a sending writes, and paces and counts them. One walk over
 * trimmed, non-blank lines serves both the image test, which looks at the first only, and the
 * writing, which ends each record with CR LF.
 */
#include "serial/send_records.h"

#include <algorithm>

#include "convert/source.h"
#include "convert/conversion.h"
#include "image/record_text.h"

namespace tamso {
namespace {

// Hands each line that is not blank, trimmed, to `action`.
template <typename Action>
void ForEachRecordLine(ByteSource& bytes, Action action) {
  SplitLineSource lines(bytes);
  SourceLine line;
  while (lines.Next(line)) {
    const std::string_view record = TrimLine(line.bytes);
    // An action that returns false ends the walk early.
    if (!record.empty() && !action(record)) return;
  }
}

}  // namespace

PacedWrite NextPacedWrite(std::string_view rest, const Pacing& pacing, bool xonXoff) {
  std::string_view bytes;
  if (xonXoff || pacing.charDelay.count() > 0) {
    bytes = rest.substr(0, 1);
  } else {
    const std::size_t end = rest.find('\n');
    // With no LF left, npos makes the write take the whole rest.
    bytes = rest.substr(0, end == std::string_view::npos ? end : end + 1);
  }
  // With charDelay 2 ms and lineDelay 50 ms, a lone "\n" waits 52 ms and any other byte 2 ms.
  return {bytes, pacing.charDelay + (bytes.ends_with('\n') ? pacing.lineDelay : std::chrono::milliseconds(0))};
}

SendTotals CountForSending(std::string_view text) {
  return {text.size(), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'))};
}

bool IsRecordImage(std::string_view text) {
  bool image = false;
  MemoryByteSource bytes(text);
  ForEachRecordLine(bytes, [&](std::string_view first) {
    image = HasRecordForm(first);
    // False stops the walk after the first record line.
    return false;
  });
  return image;
}

void WriteRecordsForSending(ByteSource& image, OutputSink& out) {
  ForEachRecordLine(image, [&](std::string_view record) {
    out.Write(record);
    out.Write("\r\n");
    return true;
  });
  out.Flush();
}

std::string RecordsForSending(std::string_view image) {
  MemoryByteSource bytes(image);
  StringSink records;
  WriteRecordsForSending(bytes, records);
  return records.Text();
}

}  // namespace tamso
