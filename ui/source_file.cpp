#include "source_file.h"

#include <algorithm>
#include <utility>

#include "files/input_file.h"

namespace tamso {
namespace {

constexpr std::size_t kHeadBytes = 64;
constexpr std::size_t kFillerBlock = 1 << 16;

void KeepAfterNul(std::string_view chunk, TextAfterNul& afterNul) {
  const std::size_t room = kHeadBytes - std::min(afterNul.head.size(), kHeadBytes);
  afterNul.head.append(chunk.substr(0, room));
  afterNul.size += chunk.size();
}

}  // namespace

SourceFileText ReadSourceFile(const std::string& path, std::size_t capacity) {
  InputFile file(path, InputKind::RegularFile);
  FileByteSource source(file.fd(), path);
  SourceFileText result;
  // Room for the whole text at once: growing by doubling would copy it.
  result.text.reserve(std::min(file.size(), capacity));
  bool afterNul = false;
  for (std::string_view chunk = source.Read(); !chunk.empty(); chunk = source.Read()) {
    if (afterNul) {
      KeepAfterNul(chunk, result.afterNul);
      continue;
    }
    const std::size_t end = std::min(chunk.find('\0'), chunk.size());
    if (end > capacity - result.text.size()) throw TextTooLarge();
    result.text.append(chunk.substr(0, end));
    if (end < chunk.size()) {
      afterNul = true;
      KeepAfterNul(chunk.substr(end), result.afterNul);
    }
  }
  return result;
}

TextThenNulSource::TextThenNulSource(std::string_view text, const TextAfterNul& afterNul)
    : text_(text), head_(afterNul.head), filler_(afterNul.size - afterNul.head.size()) {}

std::string_view TextThenNulSource::Read() {
  if (!text_.empty()) return std::exchange(text_, {});
  if (!head_.empty()) return std::exchange(head_, {});
  if (filler_ == 0) return {};
  if (!zeros_) zeros_ = std::make_unique<char[]>(kFillerBlock);  // zero-filled
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(filler_, kFillerBlock));
  filler_ -= size;
  return {zeros_.get(), size};
}

}  // namespace tamso
