/*
 * Collects writes in the fixed buffer made here and hands them to the subclass's Deliver in
 * chunks, either a full buffer at a time or as one oversized piece.
 */
#include "files/output_sink.h"

#include <utility>

namespace tamso {
namespace {

constexpr std::size_t kSinkBufferBytes = 256 * 1024;

}  // namespace

OutputSink::OutputSink() : buffer_(new char[kSinkBufferBytes]), capacity_(kSinkBufferBytes) {}

void OutputSink::Flush() {
  if (used_ == 0) return;
  // used_ is zeroed before Deliver runs, so if Deliver throws, the buffered bytes are dropped
  // rather than delivered again.
  const std::size_t size = std::exchange(used_, 0);
  Deliver(std::string_view(buffer_.get(), size));
}

void OutputSink::WriteSlow(std::string_view text) {
  Flush();
  // After the flush the buffer is empty; text that would fill it is delivered directly.
  if (text.size() >= capacity_) {
    Deliver(text);
    return;
  }
  text.copy(buffer_.get(), text.size());
  used_ = text.size();
}

const std::string& StringSink::Text() {
  Flush();
  return text_;
}

}  // namespace tamso
