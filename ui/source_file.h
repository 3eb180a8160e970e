// A source file as the window reads it: its text up to the first NUL byte,
// which is what the editor shows, and what came after that NUL, which the
// editor never shows but the conversion is told of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "convert/conversion.h"
#include "convert/source.h"

namespace tamso {

// What followed the text from its ending NUL on: enough of it for the
// conversion to warn of it as it warns of a NUL in any source.
struct TextAfterNul {
  // Its first bytes, the NUL first; the conversion tells UTF-16 by a
  // source's first 64 bytes.
  std::string head;
  std::uint64_t size = 0;  // all its bytes, the NUL included; 0: no NUL
};

struct SourceFileText {
  std::string text;
  TextAfterNul afterNul;
};

// A text longer than the reader was told to take.
class TextTooLarge : public std::runtime_error {
 public:
  TextTooLarge() : std::runtime_error("text too large") {}
};

// Reads a regular file (never waiting on a FIFO or a device). Throws
// ConversionError when it cannot be read, and TextTooLarge when its text
// (up to the NUL) is longer than `capacity`.
SourceFileText ReadSourceFile(const std::string& path, std::size_t capacity);

// The bytes a conversion reads: `text` (the editor's, encoded), then what
// followed the file's NUL. Past its head the conversion only counts it, so
// that is told by Unread and never handed out.
class TextThenNulSource final : public ByteSource {
 public:
  TextThenNulSource(std::string_view text, const TextAfterNul& afterNul);
  std::string_view Read() override;
  std::optional<std::uint64_t> Unread() const override;

 private:
  std::string_view text_;
  std::string_view head_;
  std::uint64_t rest_;  // bytes past the head, never handed out
};

// The warning a conversion of `file`'s text, unedited, gives of the NUL
// that ended it; none where no NUL ended it.
std::optional<Warning> EndingNulWarning(const SourceFileText& file);

}  // namespace tamso
