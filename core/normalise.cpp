#include "normalise.h"

#include <array>
#include <cstring>

#include "srecord.h"

namespace tamso {
namespace {

// Outside a string literal every byte goes through this table: a to z become
// A to Z, all others stay. A lookup, not a branch on the letter, which the
// processor could not predict in running text.
constexpr auto kUpper = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    table[b] = static_cast<unsigned char>(b >= 'a' && b <= 'z' ? b - 0x20 : b);
  }
  return table;
}();

// The bytes that end the plain walk outside a literal: quote and apostrophe.
constexpr auto kStops = [] {
  std::array<bool, 256> table{};
  table['"'] = table['\''] = true;
  return table;
}();

}  // namespace

bool NormaliseLineInto(std::string_view line, std::string& out) {
  std::string_view kept = line.substr(0, kMaxStoredLineBytes);
  // The stored form ends at the first NUL, inside a literal too.
  const bool cut = kept.size() < line.size();
  if (const auto nul = kept.find('\0'); nul != std::string_view::npos) kept = kept.substr(0, nul);
  // The walk writes every byte of `out` from `kept`: no copy first (which
  // the profile showed as costly as the walk for lines this short), and
  // plain pointers, as stores through the string's operator[] would make the
  // compiler reload its size and data after every byte.
  out.resize(kept.size());
  const auto* const in = reinterpret_cast<const unsigned char*>(kept.data());
  auto* const bytes = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t size = kept.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = in[i];
    if (!kStops[c]) {
      bytes[i++] = kUpper[c];
      continue;
    }
    if (c == '"') {
      // A literal runs to the next quote, or to the end of the line; its
      // bytes, the closing quote included, stay as they are.
      const void* closing = std::memchr(in + i + 1, '"', size - i - 1);
      const std::size_t end =
          closing ? static_cast<std::size_t>(static_cast<const unsigned char*>(closing) - in) + 1
                  : size;
      std::memcpy(bytes + i, in + i, end - i);
      i = end;
      continue;
    }
    out.resize(i);
    return false;  // an apostrophe: what the cut dropped was comment text
  }
  return cut && kept.size() == kMaxStoredLineBytes;
}

std::string NormaliseLine(std::string_view line) {
  std::string out;
  NormaliseLineInto(line, out);
  return out;
}

}  // namespace tamso
