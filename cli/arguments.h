// Option values as the command-line programs read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamso::cli {

// A destination address as given on the command line, read as the window
// reads its address field ("0x8000", "$8000", "32768", "-1"). Nothing else
// is an address here.
std::optional<std::uint32_t> ParseAddressArgument(std::string_view text);
// The usage error for a text that is not an address: one whose value is
// out of range says so and gives the range.
std::string InvalidAddressMessage(std::string_view text);

}  // namespace tamso::cli
