// Images of any stored texts near $FFFFFFFF, cut into records of any size
// in any order, with records without data among them: each verifies, lists
// its stored lines as they are, and a noted line is exactly one whose
// listing does not convert back byte for byte. With a record lost, the
// forced listing keeps the lines before it and tells the loss.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "../stored_image.h"
#include "srecord_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tamso::testing::Choices choose(std::string_view(reinterpret_cast<const char*>(data), size));
  const tamso::testing::BuiltImage image = tamso::testing::BuildImage(choose);
  std::string fault = tamso::testing::ListingRoundTripFault(image);
  if (fault.empty() && !image.records.empty()) {
    fault = tamso::testing::SalvageFault(image, choose.Below(image.records.size()));
  }
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n%s", fault.c_str(), image.Text().c_str());
    tamso::fuzz::Fail("the listing round trip fails");
  }
  return 0;
}
