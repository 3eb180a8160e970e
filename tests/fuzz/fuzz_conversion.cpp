// Any source bytes and any address text: the output is always a sound file.
#include <cstdint>
#include <string_view>

#include "convert/conversion.h"
#include "srecord_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the address text, the rest the source.
  const auto newline = input.find('\n');
  const std::string_view address = input.substr(0, newline);
  const std::string_view source = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  tamso::MemoryByteSource bytes(source);
  tamso::SplitLineSource lines(bytes);
  tamso::StringSink sink;
  const auto report = tamso::ConvertLines(lines, address, sink);
  const std::size_t stored =
      tamso::fuzz::CheckConverterOutput(sink.Text(), tamso::DestinationAddress(address));
  tamso::fuzz::Check(stored == report.storedLines, "the report miscounts the stored lines");
  return 0;
}
