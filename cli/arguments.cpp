/*
 * Turns a command-line address text into a number, or into the usage error for a text that is
 * none, by asking ReadUserAddress afresh in each function.
 */
#include "arguments.h"

#include <string>

#include "convert/conversion.h"

namespace tamso::cli {

std::optional<std::uint32_t> ParseAddressArgument(std::string_view text) {
  return ReadUserAddress(text).value;
}

std::string InvalidAddressMessage(std::string_view text) {
  if (ReadUserAddress(text).outOfRange) {
    return "address out of range: " + std::string(text) +
           " (0x0 to 0xFFFFFFFF, or -2147483647 to 2147483647)";
  }
  return "not a valid address: '" + std::string(text) +
         "' (give 0x and hexadecimal digits, or a decimal number)";
}

}  // namespace tamso::cli
