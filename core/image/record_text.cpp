#include "image/record_text.h"

#include <array>

#include "convert/conversion.h"
#include "convert/srecord.h"

namespace tamso {
namespace {

// Address bytes of S0 to S9; S4 is not a record type.
constexpr std::array<int, 10> kAddressBytes = {2, 2, 3, 4, -1, 2, 3, 4, 3, 2};

// The byte of every pair of hexadecimal digits (either case), indexed by the
// two characters; -1 for a pair that is not one: one lookup per byte.
const std::array<std::int16_t, 65536>& HexPairValues() {
  static const auto values = [] {
    std::array<std::int16_t, 65536> table{};
    for (unsigned high = 0; high < 256; ++high) {
      for (unsigned low = 0; low < 256; ++low) {
        const int h = kHexDigitValues[high], l = kHexDigitValues[low];
        table[high << 8 | low] = static_cast<std::int16_t>(h < 0 || l < 0 ? -1 : h << 4 | l);
      }
    }
    return table;
  }();
  return values;
}

int HexByte(char high, char low) {
  const int h = HexValue(high), l = HexValue(low);
  return h < 0 || l < 0 ? -1 : h << 4 | l;
}

bool StartsRecord(std::string_view line) {
  return line.size() >= 2 && (line[0] == 'S' || line[0] == 's') && line[1] >= '0' && line[1] <= '9';
}

}  // namespace

RecordForm FormOf(std::string_view line) {
  if (!StartsRecord(line)) return RecordForm::kNone;
  for (const char c : line.substr(2)) {
    if (HexValue(c) < 0) return RecordForm::kBadDigit;
  }
  return RecordForm::kRecord;
}

bool HasRecordForm(std::string_view line) { return FormOf(TrimLine(line)) == RecordForm::kRecord; }

std::string Hex(std::uint64_t value, int digits) {
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = HexDigit(static_cast<unsigned>(value));
  return text;
}

std::string RecordRead::FaultText(std::string_view text) const {
  const std::size_t count = text.size() >= 4 ? static_cast<std::size_t>(HexByte(text[2], text[3])) : 0;
  switch (fault) {
    case Fault::kNone: return {};
    case Fault::kNotARecord: return "not an S-record";
    case Fault::kNoType: return "S4 is not a record type";
    case Fault::kOddDigits: return "odd number of hexadecimal digits";
    case Fault::kNoCount: return "record without a count";
    case Fault::kBadDigit: return "not a hexadecimal digit in the record";
    case Fault::kCount:
      return "count says " + std::to_string(count) + " bytes, the record holds " + std::to_string(text.size() / 2 - 2);
    case Fault::kTooShort: return "record too short for its address";
    case Fault::kChecksum: {
      unsigned sum = 0;  // of the bytes before the checksum
      for (std::size_t i = 2; i + 3 < text.size(); i += 2) sum += static_cast<unsigned>(HexByte(text[i], text[i + 1]));
      const auto checksum = static_cast<unsigned>(HexByte(text[text.size() - 2], text.back()));
      return "checksum is " + Hex(checksum, 2) + ", should be " + Hex(~sum & 0xFF, 2);
    }
  }
  return {};
}

RecordRead ReadRecordText(std::string_view text, char* buffer) {
  using Fault = RecordRead::Fault;
  RecordRead record;
  // A fault found before the digits are read gives way to a bad digit, so
  // that a line is a record here exactly when it has the form of one.
  auto failed = [&](Fault fault) {
    const bool digitsRead = fault == Fault::kBadDigit || fault == Fault::kTooShort || fault == Fault::kChecksum;
    record.fault = !digitsRead && FormOf(text) == RecordForm::kBadDigit ? Fault::kBadDigit : fault;
    return record;
  };
  if (!StartsRecord(text)) {
    record.fault = Fault::kNotARecord;
    return record;
  }
  record.type = text[1] - '0';
  const int addressBytes = kAddressBytes[static_cast<std::size_t>(record.type)];
  if (addressBytes < 0) return failed(Fault::kNoType);
  const std::string_view hex = text.substr(2);
  if (hex.size() % 2 != 0) return failed(Fault::kOddDigits);
  if (hex.empty()) return failed(Fault::kNoCount);
  const int countByte = HexByte(hex[0], hex[1]);
  if (countByte < 0) return failed(Fault::kBadDigit);
  const auto count = static_cast<std::size_t>(countByte);
  if (hex.size() != 2 * (count + 1)) return failed(Fault::kCount);
  const std::string_view bytes(buffer, count + 1);
  const auto& pairs = HexPairValues();
  int bad = 0;  // any bad digit makes it negative
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int value = pairs[static_cast<unsigned char>(hex[2 * i]) << 8 | static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= value;
    buffer[i] = static_cast<char>(value);
    sum += static_cast<unsigned>(value);
  }
  if (bad < 0) return failed(Fault::kBadDigit);
  const auto address = static_cast<std::size_t>(addressBytes);
  if (count < address + 1) return failed(Fault::kTooShort);
  // With its checksum, the bytes of a sound record sum to FF.
  if ((sum & 0xFF) != 0xFF) return failed(Fault::kChecksum);
  record.address = BigEndian({buffer + 1, address});
  record.data = {buffer + 1 + address, count - address - 1};
  return record;
}

}  // namespace tamso
