// Any path bytes: the output path ends in ".s" and keeps the directory.
#include <cstdint>
#include <string>
#include <string_view>

#include "convert/output_path.h"
#include "srecord_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  for (auto isLead : {tamso::NoLeadBytes, tamso::ShiftJisLeadByte}) {
    const std::string output = tamso::OutputPathFor(path, isLead);
    tamso::fuzz::Check(output.size() >= 2 && output.substr(output.size() - 2) == ".s", "no .s at the end");
    const std::string_view kept = std::string_view(output).substr(0, output.size() - 2);
    tamso::fuzz::Check(path.substr(0, kept.size()) == kept, "the output is not the source less its extension");
    // The extension removed holds no separator, so the directory stays whole.
    const std::string_view removed = path.substr(kept.size());
    tamso::fuzz::Check(removed.empty() || removed.front() == '.', "what was removed is no extension");
    // "/" is never part of a double-byte character: it ends the name in
    // either reading. Other bytes after a lead byte are part of the
    // character, so only single-byte paths are checked for "\\" and ":".
    tamso::fuzz::Check(removed.find('/') == std::string_view::npos, "a \"/\" was removed");
    if (isLead == tamso::NoLeadBytes) {
      tamso::fuzz::Check(removed.find_first_of("/\\:") == std::string_view::npos, "a separator was removed");
    }
  }
  return 0;
}
