#include "normalise.h"

#include "srecord.h"

namespace tamso {

bool NormaliseLineInto(std::string_view line, std::string& out) {
  const std::string_view kept = line.substr(0, kMaxStoredLineBytes);
  out.assign(kept);
  bool inLiteral = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (inLiteral) {
      inLiteral = c != '"';
    } else if (c == '"') {
      inLiteral = true;
    } else if (c >= 'a' && c <= 'z') {
      out[i] = static_cast<char>(c - 0x20);
    } else if (c == '\'') {
      out.resize(i);
      return false;  // what the cut dropped was comment text
    } else if (c == '\0') {
      out.resize(i);  // the stored form ends at its first NUL
      break;
    }
  }
  return kept.size() < line.size();
}

std::string NormaliseLine(std::string_view line) {
  std::string out;
  NormaliseLineInto(line, out);
  return out;
}

}  // namespace tamso
