// The line normaliser and the record encoder as they were before they worked
// on 16 bytes at a time: byte by byte, plain and slow. The tests and a fuzzer
// hold the core's paths to exactly their bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "convert/srecord.h"

namespace tamso::reference {

struct Normalised {
  std::string text;
  bool cut = false;  // the 255-byte cut dropped bytes that were not comment text
};

inline Normalised Normalise(std::string_view line) {
  std::string_view kept = line.substr(0, kMaxStoredLineBytes);
  const bool cut = kept.size() < line.size();
  if (const auto nul = kept.find('\0'); nul != std::string_view::npos) kept = kept.substr(0, nul);
  Normalised out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const char c = kept[i];
    if (c == '\'') return out;
    if (c == '"') {
      const std::size_t closing = kept.find('"', i + 1);
      const std::size_t end = closing == std::string_view::npos ? kept.size() : closing + 1;
      out.text.append(kept.substr(i, end - i));
      i = end - 1;
      continue;
    }
    out.text += c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
  }
  out.cut = cut && kept.size() == kMaxStoredLineBytes;
  return out;
}

// Appends `byte` as two upper-case hexadecimal digits.
inline void AppendHex(std::string& out, unsigned byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += kDigits[(byte >> 4) & 0xF];
  out += kDigits[byte & 0xF];
}

struct Encoder {
  std::uint32_t address = 0;
  bool endOfText = false;
  std::string text;

  // The S3 records of one stored line: number, L, text (TAB as a blank, cut
  // at an end-of-text mark), NUL fill; 5 + 11 bytes in the first record,
  // 16 in each one after it.
  void StoredLine(std::uint32_t number, std::string_view lineText) {
    const unsigned length = static_cast<unsigned>(((lineText.size() + 1) & 0xFC) + 3);
    std::string bytes = {static_cast<char>(number >> 24), static_cast<char>(number >> 16),
                         static_cast<char>(number >> 8), static_cast<char>(number),
                         static_cast<char>(length)};
    if (const auto mark = lineText.find('\x1A'); mark != std::string_view::npos) {
      endOfText = true;
      lineText = lineText.substr(0, mark);
    }
    for (char c : lineText) bytes += c == '\t' ? ' ' : c;
    bytes.resize(5 + length, '\0');
    for (std::size_t done = 0; done < bytes.size();) {
      const std::size_t size = std::min<std::size_t>(bytes.size() - done, 16);
      const unsigned count = static_cast<unsigned>(4 + size + 1);
      unsigned sum = count;
      text += "S3";
      AppendHex(text, count);
      for (int shift = 24; shift >= 0; shift -= 8) {
        AppendHex(text, (address >> shift) & 0xFF);
        sum += (address >> shift) & 0xFF;
      }
      for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[done + i]);
        AppendHex(text, byte);
        sum += byte;
      }
      AppendHex(text, ~sum & 0xFF);
      text += "\r\n";
      address += static_cast<std::uint32_t>(size);
      done += size;
    }
  }

  // A normalised line: its stored line when it is a program line (split
  // by the core's parser for any text, which its own tests hold to account).
  void Line(std::string_view normalised) {
    if (const auto parsed = ParseProgramLine(normalised)) StoredLine(parsed->number, parsed->text);
  }

  void End() {
    StoredLine(0, {});
    text += "S70500000000FA\r\n";
  }
};

}  // namespace tamso::reference
