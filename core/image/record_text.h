// S-record text to records: the form of a record line, its hexadecimal
// digits, count and checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamso {

// How a line (without the blanks around it) reads as a record. "S" in
// either case and a type digit start every record; a record has the form of
// one when nothing but hexadecimal digits follow them. Whether it is a sound
// one (count, checksum, type) is for the image check to say.
enum class RecordForm : std::uint8_t { kNone, kBadDigit, kRecord };
RecordForm FormOf(std::string_view line);
// True when `line`, trimmed, has the form of a record: what tells an image
// from a program text, whose lines start with their number.
bool HasRecordForm(std::string_view line);

// `value`'s low `digits` nibbles as upper-case hexadecimal.
std::string Hex(std::uint64_t value, int digits);

// The big-endian number of up to four bytes.
constexpr std::uint32_t BigEndian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

// One record line read: its type, address and data, or what is wrong with it.
struct RecordRead {
  enum class Fault : std::uint8_t {
    kNone,
    kNotARecord,
    kNoType,  // S4
    kOddDigits,
    kNoCount,
    kBadDigit,
    kCount,
    kTooShort,
    kChecksum,
  };
  Fault fault = Fault::kNone;
  int type = -1;             // the type digit, once known
  std::uint32_t address = 0;
  std::string_view data;     // in the buffer handed to ReadRecordText
  // What is wrong, told from the record's text, read again: the rare case
  // costs the common one nothing.
  std::string FaultText(std::string_view text) const;
};

// Reads one record line, without the blanks around it and not empty; its
// bytes go to `buffer`, which holds 256.
RecordRead ReadRecordText(std::string_view text, char* buffer);

}  // namespace tamso
