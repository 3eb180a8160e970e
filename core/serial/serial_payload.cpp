#include "serial/serial_payload.h"

#include "convert/conversion.h"
#include "convert/source.h"
#include "image/record_text.h"

namespace tamso {
namespace {

// Hands each line that is not blank, trimmed, to `action`.
template <typename Action>
void ForEachRecordLine(std::string_view text, Action action) {
  MemoryByteSource bytes(text);
  SplitLineSource lines(bytes);
  SourceLine line;
  while (lines.Next(line)) {
    const std::string_view record = TrimLine(line.bytes);
    if (!record.empty() && !action(record)) return;
  }
}

}  // namespace

bool IsRecordImage(std::string_view text) {
  bool image = false;
  ForEachRecordLine(text, [&](std::string_view first) {
    image = HasRecordForm(first);
    return false;
  });
  return image;
}

std::string RecordsForSending(std::string_view image) {
  std::string records;
  records.reserve(image.size() + image.size() / 16);
  ForEachRecordLine(image, [&](std::string_view record) {
    records += record;
    records += "\r\n";
    return true;
  });
  return records;
}

}  // namespace tamso
