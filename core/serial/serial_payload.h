// What goes over the line: the records of an image, told apart from a
// program text that is to be converted first, and held in a spool while
// they are checked and sent, so that the input's size costs no memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "convert/source.h"
#include "files/output_file.h"
#include "files/output_sink.h"
#include "serial/send_records.h"
#include "serial/serial_sender.h"

namespace tamso {

// Reads ahead in `bytes` until its first line that is not blank is whole
// (or the end, or a megabyte of blanks), to tell an image from a program;
// then hands out every byte, those read ahead first.
class LookaheadSource final : public ByteSource {
 public:
  explicit LookaheadSource(ByteSource& bytes);
  bool IsImage() const { return image_; }
  std::string_view Read() override;

 private:
  ByteSource& bytes_;
  std::string ahead_;
  bool handedOut_ = false;
  bool image_ = false;
};

// Hands on what `bytes` gives, and writes a copy of it to `copy`.
class CopyingSource final : public ByteSource {
 public:
  CopyingSource(ByteSource& bytes, OutputSink& copy) : bytes_(bytes), copy_(copy) {}
  std::string_view Read() override;

 private:
  ByteSource& bytes_;
  OutputSink& copy_;
};

// The records to send, in an unnamed temporary file, counted as they are
// written.
class RecordSpool final : public OutputSink {
 public:
  // What was written (flushes first).
  const SendTotals& totals();
  // The records from their start, a block at a time.
  ByteSource& ReadBack();

 protected:
  void Deliver(std::string_view chunk) override;

 private:
  static constexpr std::size_t kReadBlockBytes = 64 * 1024;

  SpoolFile spool_;
  SendTotals totals_;
  std::optional<FileByteSource> reader_;
};

}  // namespace tamso
