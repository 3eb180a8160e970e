/*
 * Recognises S-record images and prepares their lines for sending, using the shared line splitter,
 * so CR, LF and CR LF each end a record line and a NUL ends the text.
 */
#include "serial_payload.h"

#include "conversion.h"
#include "source.h"

namespace tamso {
namespace {

int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

// Hands each line that is not blank, trimmed, to `action`.
template <typename Action>
void ForEachRecordLine(std::string_view text, Action action) {
  MemoryByteSource bytes(text);
  SplitLineSource lines(bytes);
  SourceLine line;
  while (lines.Next(line)) {
    const std::string_view record = TrimLine(line.bytes);
    // An action that returns false ends the scan early; IsRecordImage relies on this to look at
    // the first non-blank line only.
    if (!record.empty() && !action(record)) return;
  }
}

}  // namespace

bool IsSoundRecord(std::string_view record) {
  if (record.size() < 4 || (record[0] != 'S' && record[0] != 's')) return false;
  if (record[1] < '0' || record[1] > '9' || record[1] == '4') return false;
  const std::string_view hex = record.substr(2);
  if (hex.size() % 2 != 0) return false;
  unsigned sum = 0;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]);
    const int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    sum += static_cast<unsigned>(high << 4 | low);
  }
  // The first pair is the byte count: for "S1030000FC" it is 03, there are 2*(3+1)=8 digits after
  // the type, and 03+00+00+FC sums to FF.
  const std::size_t count = static_cast<std::size_t>(HexValue(hex[0]) << 4 | HexValue(hex[1]));
  // The count covers address, data and checksum; with the checksum the
  // bytes after the type sum to FF.
  return hex.size() == 2 * (count + 1) && (sum & 0xFF) == 0xFF;
}

bool IsRecordImage(std::string_view text) {
  bool image = false;
  ForEachRecordLine(text, [&](std::string_view first) {
    image = IsSoundRecord(first);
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
