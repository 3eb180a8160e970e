#include "serial/serial_payload.h"

#include <algorithm>

#include "convert/source.h"
#include "bytes.h"

namespace tamso {
namespace {

// Blanks enough before a first line to take the text for a program.
constexpr std::size_t kMostReadAhead = 1 << 20;

// Walks on through the text read ahead: true once the first line that is
// not blank has ended. `seenText` says whether it has begun.
bool EndsFirstLine(std::string_view more, bool& seenText) {
  for (const char c : more) {
    if (!seenText) {
      seenText = !IsBlank(c);
    } else if (c == '\n' || c == '\r') {
      return true;
    }
  }
  return false;
}

}  // namespace

LookaheadSource::LookaheadSource(ByteSource& bytes) : bytes_(bytes) {
  bool seenText = false;
  bool firstLineRead = false;  // ended, or the text ended with it
  while (!firstLineRead && ahead_.size() < kMostReadAhead) {
    const std::string_view block = bytes_.Read();
    ahead_ += block;
    firstLineRead = block.empty() || EndsFirstLine(block, seenText);
  }
  // Past the look-ahead the first line is not known whole: a program text.
  image_ = firstLineRead && IsRecordImage(ahead_);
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
