#include "convert/normalise.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "simd.h"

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

bool IsTabOrMark(char c) { return c == '\t' || c == kEndOfTextMark; }

#ifdef TAMSO_SSE2
constexpr std::size_t kBlock = 16;

// 0xFF in every byte from each quote up to the byte before the next one: a
// running parity of the quotes, in four shifts. `carry` is 0xFF in every
// byte when the block starts inside a literal.
__m128i InsideLiterals(__m128i quotes, __m128i carry) {
  __m128i inside = _mm_xor_si128(quotes, _mm_slli_si128(quotes, 1));
  inside = _mm_xor_si128(inside, _mm_slli_si128(inside, 2));
  inside = _mm_xor_si128(inside, _mm_slli_si128(inside, 4));
  inside = _mm_xor_si128(inside, _mm_slli_si128(inside, 8));
  return _mm_xor_si128(inside, carry);
}

// 0xFF for every byte from a to z: one range compare, as a signed compare
// after moving 'a' to the bottom of the range.
__m128i LowerCaseLetters(__m128i bytes) {
  const __m128i shifted = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - 'a')));
  return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(0x80 + 26)));
}

__m128i LoadBlock(const char* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// The `size` bytes of a line shorter than 16, NULs after them, read by
// loads that overlap rather than a copy.
__m128i LoadShortLine(const char* bytes, std::size_t size) {
  const auto load = [bytes]<typename T>(T, std::size_t from) {
    T value;
    std::memcpy(&value, bytes + from, sizeof value);
    return static_cast<std::uint64_t>(value);
  };
  std::uint64_t low = 0, high = 0;
  if (size > 8) {
    low = load(std::uint64_t{}, 0);
    high = load(std::uint64_t{}, size - 8) >> (8 * (16 - size));
  } else if (size >= 4) {
    low = load(std::uint32_t{}, 0) | load(std::uint32_t{}, size - 4) << (8 * (size - 4));
  } else if (size > 0) {
    low = load(std::uint8_t{}, 0) | load(std::uint8_t{}, size / 2) << (8 * (size / 2)) |
          load(std::uint8_t{}, size - 1) << (8 * (size - 1));
  }
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// 0xFF in every byte if `bit`, else 0.
__m128i AllBytes(unsigned bit) { return _mm_set1_epi8(static_cast<char>(0u - bit)); }

// The last byte of `bytes` in all sixteen.
__m128i LastByteEverywhere(__m128i bytes) {
  const __m128i top = _mm_shuffle_epi32(_mm_shufflehi_epi16(bytes, 0xFF), 0xFF);
  return _mm_srai_epi16(top, 15);  // each word is the last byte and the one before
}

unsigned Bits(__m128i mask) { return static_cast<unsigned>(_mm_movemask_epi8(mask)); }
__m128i Equal(__m128i bytes, char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); }
#endif

}  // namespace

void NormaliseLine(std::string_view line, NormalisedLine& out) {
#ifdef TAMSO_SSE2
  const std::size_t size = std::min(line.size(), kMaxStoredLineBytes);
  const char* const in = line.data();
  unsigned tabsOrMarks = 0;
  unsigned insideBits = 0;  // of the block before
  __m128i carry = _mm_setzero_si128();
  for (std::size_t start = 0; start < size;) {
    const std::size_t left = size - start;
    std::size_t at = start;  // where this block's 16 bytes begin
    unsigned fresh = 0xFFFF;  // the bits of bytes not looked at before
    __m128i bytes;
    if (left >= kBlock) {
      bytes = LoadBlock(in + start);
    } else if (start >= kBlock - left) {
      // The last 16 bytes of the line, partly seen already: no read past its
      // end. They start inside the block before, whose parity gives the carry.
      at = size - kBlock;
      bytes = LoadBlock(in + at);
      fresh = 0xFFFF & ~((1u << (kBlock - left)) - 1);
      carry = AllBytes((insideBits >> (left - 1)) & 1);
    } else {
      bytes = LoadShortLine(in, size);
      fresh = (1u << size) - 1;
    }
    const __m128i inside = InsideLiterals(Equal(bytes, '"'), carry);
    const __m128i toUpper =
        _mm_and_si128(_mm_andnot_si128(inside, LowerCaseLetters(bytes)), _mm_set1_epi8(0x20));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.bytes_ + at), _mm_sub_epi8(bytes, toUpper));
    // The line ends at a NUL, inside a literal too, and at an apostrophe
    // outside one.
    const unsigned comment = Bits(_mm_andnot_si128(inside, Equal(bytes, '\'')));
    const unsigned stops = (comment | Bits(Equal(bytes, '\0'))) & fresh;
    const unsigned found =
        Bits(_mm_or_si128(Equal(bytes, '\t'), Equal(bytes, kEndOfTextMark))) & fresh;
    if (stops != 0) {
      const unsigned end = static_cast<unsigned>(__builtin_ctz(stops));
      out.size_ = at + end;
      out.cut_ = false;  // what the 255-byte cut dropped was after the end
      out.holdsTabOrMark_ = (tabsOrMarks | (found & ((1u << end) - 1))) != 0;
      return;
    }
    tabsOrMarks |= found;
    insideBits = Bits(inside);
    carry = LastByteEverywhere(inside);
    start = at + kBlock;
  }
  out.size_ = size;
  out.cut_ = line.size() > kMaxStoredLineBytes;
  out.holdsTabOrMark_ = tabsOrMarks != 0;
#else
  NormaliseLinePortably(line, out);
#endif
}

void NormaliseLinePortably(std::string_view line, NormalisedLine& out) {
  std::string_view kept = line.substr(0, kMaxStoredLineBytes);
  const bool cut = kept.size() < line.size();
  if (const auto nul = kept.find('\0'); nul != std::string_view::npos) kept = kept.substr(0, nul);
  const auto* const in = reinterpret_cast<const unsigned char*>(kept.data());
  auto* const bytes = reinterpret_cast<unsigned char*>(out.bytes_);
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
    break;  // an apostrophe: what the cut dropped was comment text
  }
  out.size_ = i;
  out.cut_ = i == size && cut && size == kMaxStoredLineBytes;
  out.holdsTabOrMark_ = std::any_of(out.bytes_, out.bytes_ + i, IsTabOrMark);
}

bool NormaliseLineInto(std::string_view line, std::string& out) {
  NormalisedLine normalised;
  NormaliseLine(line, normalised);
  out.assign(normalised.text());
  return normalised.cut();
}

std::string NormaliseLine(std::string_view line) {
  std::string out;
  NormaliseLineInto(line, out);
  return out;
}

}  // namespace tamso
