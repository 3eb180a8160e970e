#include "srecord.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace tamso {
namespace {

constexpr std::size_t kSinkBufferBytes = 256 * 1024;
constexpr std::size_t kHeaderBytes = 5;        // line number and L
constexpr std::size_t kFirstRecordText = 11;   // text bytes beside the header
constexpr std::size_t kRecordDataBytes = 16;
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

char* PutHex32(char* out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out = PutHexByte(out, static_cast<unsigned char>(value >> shift));
  }
  return out;
}

// Puts `size` data bytes as hexadecimal and adds them to `sum`.
inline char* PutHexData(char* out, const unsigned char* data, std::size_t size,
                        unsigned& sum) {
  for (std::size_t i = 0; i < size; ++i) {
    sum += data[i];
    out = PutHexByte(out, data[i]);
  }
  return out;
}

// The longest S3 record: "S3", count, address, 16 data bytes, checksum, CR LF.
constexpr std::size_t kMaxRecordChars = 2 + 2 + 8 + 2 * kRecordDataBytes + 2 + 2;
// A stored line of 5 + 255 bytes takes one first record and 16 more.
constexpr std::size_t kMaxRecordsPerLine = 17;

// Puts one S3 record at `out`: count, 32-bit address, `size` data bytes,
// checksum, CR LF. Returns the end of what it put.
char* PutS3Record(char* out, std::uint32_t address, const unsigned char* data,
                  std::size_t size) {
  const auto count = static_cast<unsigned char>(4 + size + 1);
  unsigned sum = count + (address >> 24) + ((address >> 16) & 0xFF) +
                 ((address >> 8) & 0xFF) + (address & 0xFF);
  *out++ = 'S';
  *out++ = '3';
  out = PutHexByte(out, count);
  out = PutHex32(out, address);
  // Most records are full: with the size a constant there the compiler
  // unrolls the loop.
  out = size == kRecordDataBytes ? PutHexData(out, data, kRecordDataBytes, sum)
                                 : PutHexData(out, data, size, sum);
  out = PutHexByte(out, static_cast<unsigned char>(~sum));
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

// Lays out a stored line: header, text (TAB placed as a space), NUL fill.
// An end-of-text mark ends the text; the rest of the line is NUL fill, so the
// stored line keeps the length its header announces.
std::size_t LayOutStoredLine(std::uint32_t number, std::string_view text,
                             unsigned char* bytes, bool& metEndOfText) {
  const unsigned length = StoredTextLength(text.size());
  bytes[0] = static_cast<unsigned char>(number >> 24);
  bytes[1] = static_cast<unsigned char>(number >> 16);
  bytes[2] = static_cast<unsigned char>(number >> 8);
  bytes[3] = static_cast<unsigned char>(number);
  bytes[4] = static_cast<unsigned char>(length);
  unsigned char* textBytes = bytes + kHeaderBytes;
  if (const auto mark = text.find(kEndOfTextMark); mark != std::string_view::npos) {
    metEndOfText = true;
    text = text.substr(0, mark);
  }
  // Marks and TABs are rare: search for them (memchr) rather than test every
  // byte on its way.
  text.copy(reinterpret_cast<char*>(textBytes), text.size());
  for (auto tab = text.find('\t'); tab != std::string_view::npos; tab = text.find('\t', tab + 1)) {
    textBytes[tab] = ' ';
  }
  std::memset(textBytes + text.size(), 0, length - text.size());
  return kHeaderBytes + length;
}

// All records of one stored line go to the sink in one write.
void WriteStoredLine(std::uint32_t number, std::string_view text,
                     ConversionState& state) {
  unsigned char bytes[kHeaderBytes + kMaxStoredLineBytes];
  const std::size_t size = LayOutStoredLine(number, text, bytes, state.endOfText);
  char records[kMaxRecordsPerLine * kMaxRecordChars];
  char* out = records;
  std::size_t recordSize = kHeaderBytes + std::min(size - kHeaderBytes, kFirstRecordText);
  for (std::size_t done = 0; done < size; recordSize = std::min(size - done, kRecordDataBytes)) {
    out = PutS3Record(out, state.address, bytes + done, recordSize);
    state.address += static_cast<std::uint32_t>(recordSize);
    done += recordSize;
  }
  state.sink->Write(std::string_view(records, static_cast<std::size_t>(out - records)));
}

}  // namespace

OutputSink::OutputSink() : buffer_(new char[kSinkBufferBytes]), capacity_(kSinkBufferBytes) {}

void OutputSink::Flush() {
  if (used_ == 0) return;
  const std::size_t size = std::exchange(used_, 0);
  Deliver(std::string_view(buffer_.get(), size));
}

void OutputSink::WriteSlow(std::string_view text) {
  Flush();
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

std::optional<ProgramLine> ParseProgramLine(std::string_view line) {
  line = line.substr(0, std::min(line.find('\0'), kMaxStoredLineBytes));
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.empty() || !isDigit(line.front())) return std::nullopt;

  ProgramLine parsed;
  std::size_t pos = 0;
  for (; pos < line.size() && isDigit(line[pos]); ++pos) {
    parsed.number = parsed.number * 10 + static_cast<std::uint32_t>(line[pos] - '0');
  }
  parsed.numberEnd = pos;
  while (pos < line.size() && static_cast<unsigned char>(line[pos]) <= 0x20) ++pos;
  if (pos == line.size()) return std::nullopt;  // a number alone
  parsed.textStart = pos;
  parsed.text = line.substr(pos);
  return parsed;
}

void EncodeProgramLine(const ProgramLine& line, ConversionState& state) {
  WriteStoredLine(line.number, line.text, state);
}

void EncodeLine(std::string_view line, bool endMode, ConversionState& state) {
  if (endMode) {
    // The end line: number 0 and no text, so L = 3 and three NULs.
    WriteStoredLine(0, {}, state);
    state.sink->Write(kTermination);
    return;
  }
  if (const auto parsed = ParseProgramLine(line)) EncodeProgramLine(*parsed, state);
}

}  // namespace tamso
