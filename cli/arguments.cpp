#include "arguments.h"

#include <string>

#include "convert/conversion.h"

namespace tamso::cli {

std::optional<std::uint32_t> ParseAddressArgument(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    return ParseDestinationAddress("$" + std::string(text.substr(2)));
  }
  return ParseDestinationAddress(text);
}

std::string InvalidAddressMessage(std::string_view text) {
  return "not a valid address: '" + std::string(text) +
         "' (give 0x and hexadecimal digits, or a decimal number)";
}

}  // namespace tamso::cli
