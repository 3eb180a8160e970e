// Checks what every file the converter writes must be, without the project's
// own reader: records, checksums, contiguity, stored-line layout, the close.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tamso::fuzz {

// Fail aborts, so the fuzzer records a crash for any broken invariant.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

// Nibble accepts only 0-9 and A-F, so a lower-case digit in the output also fails.
inline int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  Fail("not an upper-case hexadecimal digit");
}

// Returns the number of stored lines before the end line.
inline std::size_t CheckConverterOutput(std::string_view text, std::uint32_t destination) {
  // The file must end with exactly this S7 record and its CR LF. It is cut off before the S3
  // records are parsed.
  constexpr std::string_view kTermination = "S70500000000FA\r\n";
  Check(text.size() >= kTermination.size() &&
            text.substr(text.size() - kTermination.size()) == kTermination,
        "the file does not end with the S7 record");
  text.remove_suffix(kTermination.size());

  std::string image;                 // the data of all S3 records, in order
  std::vector<std::size_t> starts;   // offset in `image` where each record starts
  std::uint32_t expected = destination;
  while (!text.empty()) {
    const auto end = text.find("\r\n");
    Check(end != std::string_view::npos, "a record without CR LF");
    const std::string_view record = text.substr(0, end);
    text.remove_prefix(end + 2);
    // At least six bytes are needed: the count, four address bytes and the checksum. Whether any
    // data follows is checked further down.
    Check(record.size() >= 2 + 2 * 6 && record.substr(0, 2) == "S3", "not an S3 record");
    Check(record.size() % 2 == 0, "odd record length");
    std::vector<unsigned> bytes;
    for (std::size_t i = 2; i < record.size(); i += 2) {
      bytes.push_back(static_cast<unsigned>(Nibble(record[i]) << 4 | Nibble(record[i + 1])));
    }
    // The count byte counts every byte after itself: the address, the data and the checksum.
    Check(bytes[0] == bytes.size() - 1, "count disagrees with the record");
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
    // The checksum is the ones' complement of the low byte of the sum of the count, address and
    // data bytes.
    Check(((~sum) & 0xFF) == bytes.back(), "bad checksum");
    const std::uint32_t address = bytes[1] << 24 | bytes[2] << 16 | bytes[3] << 8 | bytes[4];
    // Each record must start where the previous one ended, beginning at the destination.
    // `expected` is a uint32, so it wraps past $FFFFFFFF.
    Check(address == expected, "records are not contiguous from the destination");
    const std::size_t data = bytes.size() - 6;
    Check(data >= 1 && data <= 16, "data size out of range");
    starts.push_back(image.size());
    for (std::size_t i = 5; i + 1 < bytes.size(); ++i) image += static_cast<char>(bytes[i]);
    expected += static_cast<std::uint32_t>(data);
  }

  std::size_t storedLines = 0;
  std::size_t nextRecord = 0;
  // This walks the stored lines in the joined data. Each is a 4-byte number, a length byte L and L
  // text bytes. Because L % 4 == 3, each step of 5 + L is a multiple of 4 and keeps pos on the
  // 4-byte phase. For example, L = 7 gives a step of 12.
  for (std::size_t pos = 0;;) {
    Check(pos % 4 == 0, "a stored line off the destination's 4-byte phase");
    while (nextRecord < starts.size() && starts[nextRecord] < pos) ++nextRecord;
    // `starts` is ascending, so the skip above leaves nextRecord at the first record starting at
    // or after pos, and that record must start exactly at pos.
    Check(nextRecord < starts.size() && starts[nextRecord] == pos, "a stored line does not start a record");
    Check(image.size() - pos >= 8, "the image ends inside a stored line");
    const auto length = static_cast<unsigned char>(image[pos + 4]);
    Check(length % 4 == 3, "L does not leave 3 over");
    Check(image.size() - pos >= 5 + length, "a stored line runs past the image");
    const std::string_view stored = std::string_view(image).substr(pos + 5, length);
    Check(stored.back() == '\0', "a stored text without its NUL");
    // Exactly eight bytes left can only be the end line: number 0, L = 3 and three NULs. It is not
    // counted as a stored line.
    if (image.size() == pos + 8) {
      Check(image.compare(pos, 8, std::string("\0\0\0\0\3\0\0\0", 8)) == 0, "the last stored line is not the end line");
      return storedLines;
    }
    ++storedLines;
    pos += 5 + length;
  }
}

}  // namespace tamso::fuzz
