#include "serial/serial_payload.h"

#include <algorithm>

#include "convert/conversion.h"

namespace tamso {
namespace {

// Blanks enough before a first line to take the text for a program.
constexpr std::size_t kMostReadAhead = 1 << 20;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Hands each line that is not blank, trimmed, to `action`.
template <typename Action>
void ForEachRecordLine(ByteSource& bytes, Action action) {
  SplitLineSource lines(bytes);
  SourceLine line;
  while (lines.Next(line)) {
    const std::string_view record = TrimLine(line.bytes);
    if (!record.empty() && !action(record)) return;
  }
}

// Walks on through the text read ahead: true once the first line that is
// not blank has ended. `seenText` says whether it has begun.
bool EndsFirstLine(std::string_view more, bool& seenText) {
  for (const char c : more) {
    if (!seenText) {
      seenText = static_cast<unsigned char>(c) > 0x20;
    } else if (c == '\n' || c == '\r') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool HasRecordForm(std::string_view line) {
  if (line.size() < 4 || (line[0] != 'S' && line[0] != 's') || line[1] < '0' || line[1] > '9') {
    return false;
  }
  for (const char c : line.substr(2)) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

bool IsRecordImage(std::string_view text) {
  bool image = false;
  MemoryByteSource bytes(text);
  ForEachRecordLine(bytes, [&](std::string_view first) {
    image = HasRecordForm(first);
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

LookaheadSource::LookaheadSource(ByteSource& bytes) : bytes_(bytes) {
  bool seenText = false;
  while (ahead_.size() < kMostReadAhead) {
    const std::string_view block = bytes_.Read();
    ahead_ += block;
    if (block.empty() || EndsFirstLine(block, seenText)) break;
  }
  image_ = IsRecordImage(ahead_);
}

std::string_view LookaheadSource::Read() {
  if (!handedOut_) {
    handedOut_ = true;
    if (!ahead_.empty()) return ahead_;
  }
  ahead_ = std::string();  // what was read ahead is no longer needed
  return bytes_.Read();
}

std::string_view CopyingSource::Read() {
  const std::string_view block = bytes_.Read();
  copy_.Write(block);
  return block;
}

const SendTotals& RecordSpool::totals() {
  Flush();
  return totals_;
}

ByteSource& RecordSpool::ReadBack() {
  Flush();
  reader_.emplace(spool_.Rewind(), "the spool of records", kReadBlockBytes);
  return *reader_;
}

void RecordSpool::Deliver(std::string_view chunk) {
  totals_.bytes += chunk.size();
  totals_.lines += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
  spool_.Write(chunk);
  spool_.Flush();
}

}  // namespace tamso
