#include "source_file.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "files/input_file.h"

namespace tamso {
namespace {

constexpr std::size_t kHeadBytes = 64;

void KeepHead(std::string_view chunk, TextAfterNul& afterNul) {
  const std::size_t room = kHeadBytes - std::min(afterNul.head.size(), kHeadBytes);
  afterNul.head.append(chunk.substr(0, room));
}

}  // namespace

SourceFileText ReadSourceFile(const std::string& path, std::size_t capacity) {
  InputFile file(path, InputKind::RegularFile);
  FileByteSource source(file.fd(), path);
  SourceFileText result;
  // Room for the whole text at once: growing by doubling would copy it.
  result.text.reserve(std::min(file.size(), capacity));
  std::uint64_t read = 0;
  std::optional<std::uint64_t> nulAt;
  // Past the NUL only the head is read; the file's size gives the rest.
  for (std::string_view chunk = source.Read(); !chunk.empty(); chunk = source.Read()) {
    read += chunk.size();
    if (nulAt) {
      KeepHead(chunk, result.afterNul);
    } else {
      const std::size_t end = std::min(chunk.find('\0'), chunk.size());
      if (end > capacity - result.text.size()) throw TextTooLarge();
      result.text.append(chunk.substr(0, end));
      if (end < chunk.size()) {
        nulAt = read - chunk.size() + end;
        KeepHead(chunk.substr(end), result.afterNul);
      }
    }
    if (result.afterNul.head.size() >= kHeadBytes) break;
  }
  if (nulAt) result.afterNul.size = std::max<std::uint64_t>(file.size(), read) - *nulAt;
  return result;
}

TextThenNulSource::TextThenNulSource(std::string_view text, const TextAfterNul& afterNul)
    : text_(text), head_(afterNul.head), rest_(afterNul.size - afterNul.head.size()) {}

std::string_view TextThenNulSource::Read() {
  if (!text_.empty()) return std::exchange(text_, {});
  return std::exchange(head_, {});
}

std::optional<std::uint64_t> TextThenNulSource::Unread() const {
  return text_.size() + head_.size() + rest_;
}

std::optional<Warning> EndingNulWarning(const SourceFileText& file) {
  if (file.afterNul.size == 0) return std::nullopt;
  // The line the NUL is on, found as the conversion finds it.
  TextThenNulSource bytes(file.text, file.afterNul);
  SplitLineSource lines(bytes);
  for (SourceLine line; lines.Next(line);) {
  }
  return EndingNulWarning(lines.EndedAtNul());
}

}  // namespace tamso
