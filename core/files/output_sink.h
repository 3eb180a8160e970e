// A buffered byte sink: where the text of a conversion, an image listing or a
// spool goes. Every output file type in this folder is one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tamso {

// Where the text of a conversion goes. Writes are collected in a large
// buffer and handed on in big chunks; Deliver must accept any split.
class OutputSink {
 public:
  OutputSink();
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;
  virtual ~OutputSink() = default;

  void Write(std::string_view text) {
    if (text.size() > capacity_ - used_) {
      WriteSlow(text);
      return;
    }
    text.copy(buffer_.get() + used_, text.size());
    used_ += text.size();
  }
  // Room for `size` bytes (at most kMaxReserveBytes) right in the buffer, for
  // text formatted in place; CommitReserved(end) then keeps what was put
  // before `end`. Nothing else may be written in between.
  char* Reserve(std::size_t size) {
    if (size > capacity_ - used_) Flush();
    return buffer_.get() + used_;
  }
  void CommitReserved(const char* end) {
    used_ = static_cast<std::size_t>(end - buffer_.get());
  }
  // Hands everything buffered to Deliver.
  void Flush();

  static constexpr std::size_t kMaxReserveBytes = 64 * 1024;

 protected:
  virtual void Deliver(std::string_view chunk) = 0;

 private:
  void WriteSlow(std::string_view text);

  std::unique_ptr<char[]> buffer_;  // not zeroed: only written bytes are read
  std::size_t capacity_;
  std::size_t used_ = 0;
};

// Collects the output in memory.
class StringSink final : public OutputSink {
 public:
  // The text written so far (flushes first).
  const std::string& Text();

 protected:
  void Deliver(std::string_view chunk) override { text_.append(chunk); }

 private:
  std::string text_;
};

}  // namespace tamso
