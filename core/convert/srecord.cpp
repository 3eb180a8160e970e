#include "convert/srecord.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "bytes.h"
#include "simd.h"

namespace tamso {
namespace {

constexpr std::size_t kHeaderBytes = 5;        // line number and L
constexpr std::string_view kTermination = "S70500000000FA\r\n";

// Two hexadecimal characters for every byte value.
constexpr auto kHexPairs = [] {
  std::array<std::array<char, 2>, 256> pairs{};
  for (unsigned b = 0; b < 256; ++b) pairs[b] = {HexDigit(b >> 4), HexDigit(b)};
  return pairs;
}();

char* PutHexByte(char* out, unsigned char byte) {
  std::memcpy(out, kHexPairs[byte].data(), 2);
  return out + 2;
}

#ifdef TAMSO_SSE2
// '0' + n for every nibble n, and 7 more for A to F.
__m128i HexDigits(__m128i nibbles) {
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)),
                                        _mm_set1_epi8('A' - '0' - 10));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
}

// The high and the low nibble of each byte, in this order, of the low eight
// bytes (`High` false) or the high eight.
template <bool High>
__m128i Nibbles(__m128i bytes) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), mask);
  const __m128i low = _mm_and_si128(bytes, mask);
  return High ? _mm_unpackhi_epi8(high, low) : _mm_unpacklo_epi8(high, low);
}

void Store(char* out, __m128i chars) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
}
#else
char* PutHex32(char* out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out = PutHexByte(out, static_cast<unsigned char>(value >> shift));
  }
  return out;
}

// Puts `size` bytes as hexadecimal and returns their sum.
unsigned PutHexBytes(char* out, const unsigned char* data, std::size_t size) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    sum += data[i];
    out = PutHexByte(out, data[i]);
  }
  return sum;
}
#endif

// The longest S3 record: "S3", count, address, 16 data bytes, checksum, CR LF.
constexpr std::size_t kMaxRecordChars = 2 + 2 + 8 + 2 * kRecordDataBytes + 2 + 2;
// A stored line of 5 + 255 bytes takes 17 records.
constexpr std::size_t kMaxRecordsPerLine = 17;
constexpr std::size_t kMaxLineRecordChars = kMaxRecordsPerLine * kMaxRecordChars;
static_assert(kMaxLineRecordChars <= OutputSink::kMaxReserveBytes);
// A stored line with the NULs that fill its last record out to 16 bytes.
constexpr std::size_t kLayoutBytes =
    (kHeaderBytes + kMaxStoredLineBytes + kRecordDataBytes - 1) / kRecordDataBytes *
    kRecordDataBytes;

// Puts one S3 record at `out`: count, 32-bit address, `size` data bytes
// (of the 16 readable at `data`), checksum, CR LF. Returns its end.
char* PutS3Record(char* out, std::uint32_t address, const unsigned char* data,
                  std::size_t size) {
  const auto count = static_cast<unsigned char>(4 + size + 1);
  std::memcpy(out, "S3", 2);
#ifdef TAMSO_SSE2
  // Count and address are the record's first five bytes: formatted and
  // summed like the data. A record of fewer than 16 data bytes is done the
  // same way: the bytes after its data are NULs, which add nothing, and its
  // checksum is put over their characters.
  const std::uint64_t head = count | std::uint64_t{__builtin_bswap32(address)} << 8;
  const __m128i headBytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&head));
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  Store(out + 2, HexDigits(Nibbles<false>(headBytes)));  // 10 characters of 16 kept
  Store(out + 12, HexDigits(Nibbles<false>(bytes)));
  Store(out + 28, HexDigits(Nibbles<true>(bytes)));
  const __m128i zero = _mm_setzero_si128();
  const __m128i sums = _mm_add_epi64(_mm_sad_epu8(headBytes, zero), _mm_sad_epu8(bytes, zero));
  const auto sum = static_cast<unsigned>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  out += 12 + 2 * size;
#else
  unsigned sum = count + (address >> 24) + ((address >> 16) & 0xFF) +
                 ((address >> 8) & 0xFF) + (address & 0xFF);
  out = PutHex32(PutHexByte(out + 2, count), address);
  sum += PutHexBytes(out, data, size);
  out += 2 * size;
#endif
  out = PutHexByte(out, static_cast<unsigned char>(~sum));
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

// Lays out a stored line: header, text (TAB placed as a space), NUL fill up
// to the end of its last record. An end-of-text mark ends the text; the rest
// of the line is NUL fill, so the stored line keeps the length its header
// announces. Returns the stored line's size.
std::size_t LayOutStoredLine(std::uint32_t number, std::string_view text,
                             bool mayHoldTabOrMark, unsigned char* bytes,
                             bool& metEndOfText) {
  const unsigned length = StoredTextLength(text.size());
  bytes[0] = static_cast<unsigned char>(number >> 24);
  bytes[1] = static_cast<unsigned char>(number >> 16);
  bytes[2] = static_cast<unsigned char>(number >> 8);
  bytes[3] = static_cast<unsigned char>(number);
  bytes[4] = static_cast<unsigned char>(length);
  unsigned char* textBytes = bytes + kHeaderBytes;
  if (mayHoldTabOrMark) {
    if (const auto mark = text.find(kEndOfTextMark); mark != std::string_view::npos) {
      metEndOfText = true;
      text = text.substr(0, mark);
    }
  }
  text.copy(reinterpret_cast<char*>(textBytes), text.size());
  if (mayHoldTabOrMark) {
    for (auto tab = text.find('\t'); tab != std::string_view::npos; tab = text.find('\t', tab + 1)) {
      textBytes[tab] = ' ';
    }
  }
  const std::size_t size = kHeaderBytes + length;
  const std::size_t filled = (size + kRecordDataBytes - 1) / kRecordDataBytes * kRecordDataBytes;
  std::memset(textBytes + text.size(), 0, filled - kHeaderBytes - text.size());
  return size;
}

// The records of one stored line, formatted right into the sink's buffer:
// one record for each 16 bytes (the header and 11 text bytes make the first).
void WriteStoredLine(std::uint32_t number, std::string_view text, bool mayHoldTabOrMark,
                     ConversionState& state) {
  alignas(16) unsigned char bytes[kLayoutBytes];
  const std::size_t size = LayOutStoredLine(number, text, mayHoldTabOrMark, bytes, state.endOfText);
  // The last record's vector writes a few characters past its end; they are
  // overwritten or left outside what is committed.
  char* out = state.sink->Reserve(kMaxLineRecordChars);
  for (std::size_t done = 0; done < size; done += kRecordDataBytes) {
    const std::size_t recordSize = std::min(size - done, kRecordDataBytes);
    out = PutS3Record(out, state.address, bytes + done, recordSize);
    state.address += static_cast<std::uint32_t>(recordSize);
  }
  state.sink->CommitReserved(out);
}

}  // namespace

std::optional<ProgramLine> ParseProgramLine(std::string_view line) {
  return ParseShortLine(line.substr(0, std::min(line.find('\0'), kMaxStoredLineBytes)));
}

std::optional<ProgramLine> ParseShortLine(std::string_view line) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.empty() || !isDigit(line.front())) return std::nullopt;

  ProgramLine parsed;
  std::size_t pos = 0;
  for (; pos < line.size() && isDigit(line[pos]); ++pos) {
    parsed.number = parsed.number * 10 + static_cast<std::uint32_t>(line[pos] - '0');
  }
  parsed.numberEnd = pos;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos == line.size()) return std::nullopt;  // a number alone
  parsed.textStart = pos;
  parsed.text = line.substr(pos);
  return parsed;
}

void EncodeProgramLine(const ProgramLine& line, ConversionState& state) {
  WriteStoredLine(line.number, line.text, line.mayHoldTabOrMark, state);
}

void EncodeLine(std::string_view line, bool endMode, ConversionState& state) {
  if (endMode) {
    // The end line: number 0 and no text, so L = 3 and three NULs.
    WriteStoredLine(0, {}, false, state);
    state.sink->Write(kTermination);
    return;
  }
  if (const auto parsed = ParseProgramLine(line)) EncodeProgramLine(*parsed, state);
}

}  // namespace tamso
