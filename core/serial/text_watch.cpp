/*
 * Matches texts in the target's bytes as they arrive in pieces. TextWatch keeps a border table, so
 * each byte moves one match state forward. ByteTail keeps a bounded tail of bytes for quoting.
 * TargetWords strips XON/XOFF, then feeds what is left to the expected prompt and to each error
 * watch, and into the current line. Take must see the bytes in arrival order, because every match
 * state carries over between calls.
 */
#include "serial/text_watch.h"

#include <algorithm>

namespace tamso {
namespace {

// What a message quotes of the target's words: enough for a line.
constexpr std::size_t kQuotedBytes = 256;

std::string_view TrimLineEnds(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

TextWatch::TextWatch(std::string text) : text_(std::move(text)), border_(text_.size() + 1, 0) {
  // border_[n]: the longest proper prefix of text_[0, n) that is also its suffix.
  for (std::size_t n = 2, k = 0; n <= text_.size(); ++n) {
    while (k > 0 && text_[n - 1] != text_[k]) k = border_[k];
    if (text_[n - 1] == text_[k]) ++k;
    border_[n] = k;
  }
}

std::size_t TextWatch::Feed(std::string_view bytes) {
  // An empty text counts as found before the first byte.
  if (text_.empty()) return 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // After a full match the state drops to that match's longest border before the next byte is
    // matched.
    if (matched_ == text_.size()) matched_ = border_[matched_];
    while (matched_ > 0 && bytes[i] != text_[matched_]) matched_ = border_[matched_];
    if (bytes[i] == text_[matched_]) ++matched_;
    // Counts bytes up to and including the match's last one: for the text "ok", feeding "xok!"
    // returns 3.
    if (matched_ == text_.size()) return i + 1;
  }
  return std::string_view::npos;
}

void ByteTail::Add(std::string_view bytes) {
  count_ += bytes.size();
  if (bytes.size() >= most_) {
    bytes_.assign(bytes.substr(bytes.size() - most_));
    return;
  }
  // Only as many old bytes stay as still fit beside the new ones: with a limit of 256, 250 held
  // and 10 new, 246 old bytes stay.
  const std::size_t keep = std::min(bytes_.size(), most_ - bytes.size());
  bytes_.erase(0, bytes_.size() - keep);
  bytes_ += bytes;
}

TargetWords::TargetWords(bool xonXoff)
    : xonXoff_(xonXoff), beforeExpected_(kQuotedBytes), currentLine_(kQuotedBytes) {}

void TargetWords::Expect(const std::string& text) {
  expected_.emplace(text);
  expectedArrived_ = false;
  // Starting a new expectation also resets the quoted bytes and their count.
  beforeExpected_ = ByteTail(kQuotedBytes);
}

void TargetWords::WatchForErrors(const std::vector<std::string>& texts) {
  watches_.clear();
  for (const auto& text : texts) watches_.emplace_back(text);
}

std::string_view TargetWords::Take(std::string_view bytes) {
  const std::string_view kept = WithoutFlowBytes(bytes);
  if (kept.empty()) return kept;
  if (expected_ && !expectedArrived_) {
    const std::size_t end = expected_->Feed(kept);
    expectedArrived_ = end != std::string_view::npos;
    // When the text is not found, end is npos and substr keeps the whole batch; when it is found,
    // only bytes up to the match's end are counted.
    beforeExpected_.Add(kept.substr(0, end));
  }
  // Watching runs before the current line is updated, because Watch quotes the line's earlier part
  // from currentLine_ and takes the rest from this batch.
  if (!watches_.empty() && !error_) Watch(kept);
  const std::size_t lineEnd = kept.rfind('\n');
  if (lineEnd != std::string_view::npos) currentLine_ = ByteTail(kQuotedBytes);
  currentLine_.Add(lineEnd == std::string_view::npos ? kept : kept.substr(lineEnd + 1));
  return kept;
}

std::string_view TargetWords::WithoutFlowBytes(std::string_view bytes) {
  if (!xonXoff_) return bytes;
  // kept_ is reused on every call, so the view returned is valid only until the next Take.
  kept_.clear();
  for (const char byte : bytes) {
    if (byte == kXoff) {
      paused_ = true;
    } else if (byte == kXon) {
      paused_ = false;
    } else {
      kept_ += byte;
    }
  }
  return kept_;
}

void TargetWords::Watch(std::string_view bytes) {
  std::size_t first = std::string_view::npos;
  const TextWatch* said = nullptr;
  for (auto& watch : watches_) {
    const std::size_t end = watch.Feed(bytes);
    // The watch that ends earliest in this batch wins; on a tie, the first one in the list is
    // kept.
    if (end < first) {
      first = end;
      said = &watch;
    }
  }
  if (!said) return;
  // The line the text stands in: from its start (which may have come in an
  // earlier read) to its end, as far as it has come.
  const std::string context = currentLine_.bytes() + std::string(bytes);
  const std::size_t matchEnd = currentLine_.bytes().size() + first;
  // The start is clamped at zero when the match began before the bytes the tail still holds.
  const std::size_t matchStart = matchEnd - std::min(matchEnd, said->text().size());
  const std::size_t lineStart = std::string_view(context).substr(0, matchStart).rfind('\n');
  const std::size_t from = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  // The quoted line ends at the first LF after the match, or at the end of what has come so far.
  const std::size_t to = std::min(context.find('\n', matchEnd), context.size());
  error_ = TargetError{said->text(), std::string(TrimLineEnds(std::string_view(context).substr(from, to - from)))};
}


}  // namespace tamso
