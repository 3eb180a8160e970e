#include "arguments.h"

#include <string>

#include "convert/conversion.h"

namespace tamso::cli {

namespace {

AddressReading ReadAddressArgument(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    return ReadDestinationAddress("$" + std::string(text.substr(2)));
  }
  return ReadDestinationAddress(text);
}

}  // namespace

std::optional<std::uint32_t> ParseAddressArgument(std::string_view text) {
  return ReadAddressArgument(text).value;
}

std::string InvalidAddressMessage(std::string_view text) {
  if (ReadAddressArgument(text).outOfRange) {
    return "address out of range: " + std::string(text) +
           " (0x0 to 0xFFFFFFFF, or -2147483647 to 2147483647)";
  }
  return "not a valid address: '" + std::string(text) +
         "' (give 0x and hexadecimal digits, or a decimal number)";
}

}  // namespace tamso::cli
