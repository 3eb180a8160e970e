#include "arguments.h"

#include <string>

#include "conversion.h"

namespace tamso::cli {

std::optional<std::uint32_t> ParseAddressArgument(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    return ParseDestinationAddress("$" + std::string(text.substr(2)));
  }
  return ParseDestinationAddress(text);
}

}  // namespace tamso::cli
