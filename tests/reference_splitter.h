// The line splitter as it was before it went sixteen bytes at a time: a
// lookup per byte. Kept as the reference the vector splitter must match, line
// for line and byte for byte. It knows nothing of a byte order mark, so it is
// fed the bytes after one.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/source.h"

namespace tamso::testing {

struct ReferenceLine {
  std::string bytes;
  bool cut = false;
  bool operator==(const ReferenceLine&) const = default;
};

inline std::vector<ReferenceLine> ReferenceSplit(ByteSource& source) {
  constexpr auto kEnds = [] {
    std::array<bool, 256> table{};
    table['\n'] = table['\r'] = table['\0'] = true;
    return table;
  }();
  const auto endsLine = [&](char c) { return kEnds[static_cast<unsigned char>(c)]; };
  std::vector<ReferenceLine> lines;
  std::string_view chunk;
  bool skipLineFeed = false;
  bool finished = false;
  const auto refill = [&] {
    if (!finished) {
      chunk = source.Read();
      finished = chunk.empty();
    }
    return !finished;
  };
  for (;;) {
    ReferenceLine line;
    const auto append = [&](std::string_view piece) {
      const std::size_t room = kMaxSourceLineBytes - line.bytes.size();
      if (piece.size() > room) {
        piece = piece.substr(0, room);
        line.cut = true;
      }
      line.bytes.append(piece);
    };
    bool ended = false;
    while (!ended && (chunk.empty() ? refill() : true)) {
      if (std::exchange(skipLineFeed, false) && chunk.front() == '\n') {
        chunk.remove_prefix(1);
        continue;
      }
      const auto end = std::find_if(chunk.begin(), chunk.end(), endsLine);
      const auto pieceSize = static_cast<std::size_t>(end - chunk.begin());
      append(chunk.substr(0, pieceSize));
      if (end == chunk.end()) {
        chunk = {};
        continue;
      }
      const char breakByte = *end;
      chunk.remove_prefix(pieceSize + 1);
      if (breakByte == '\0') {
        if (!line.bytes.empty()) lines.push_back(line);
        return lines;
      }
      skipLineFeed = breakByte == '\r';
      ended = true;
    }
    if (!ended) {
      if (!line.bytes.empty()) lines.push_back(line);
      return lines;
    }
    lines.push_back(line);
  }
}

// The lines of the splitter under test, in the reference's form.
inline std::vector<ReferenceLine> SplitterLines(ByteSource& source) {
  SplitLineSource split(source);
  std::vector<ReferenceLine> lines;
  for (SourceLine line; split.Next(line);) lines.push_back({std::string(line.bytes), line.cut});
  return lines;
}

// Hands out its bytes in pieces of a fixed size, as a file read would; of
// a regular file (`sized`) the bytes left are known, of a pipe they are not.
class PiecewiseSource final : public ByteSource {
 public:
  PiecewiseSource(std::string bytes, std::size_t piece, bool sized = true)
      : bytes_(std::move(bytes)), piece_(piece), sized_(sized) {}
  std::string_view Read() override {
    const std::string_view rest = std::string_view(bytes_).substr(offset_, piece_);
    offset_ += rest.size();
    return rest;
  }
  std::optional<std::uint64_t> Unread() const override {
    if (!sized_) return std::nullopt;
    return bytes_.size() - offset_;
  }
  std::size_t bytesRead() const { return offset_; }

 private:
  std::string bytes_;
  std::size_t piece_;
  bool sized_;
  std::size_t offset_ = 0;
};

}  // namespace tamso::testing
