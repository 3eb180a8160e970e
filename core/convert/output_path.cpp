#include "convert/output_path.h"

namespace tamso {
namespace {

// "/" is never the second byte of a double-byte character, and it is the
// system's own separator: a lead byte before it stands alone.
bool FollowedBySlash(std::string_view path, std::size_t i) {
  return i + 1 < path.size() && path[i + 1] == '/';
}

}  // namespace

std::string OutputPathFor(std::string_view sourcePath, LeadByteTest isLeadByte) {
  std::size_t extension = std::string_view::npos;
  for (std::size_t i = 0; i < sourcePath.size(); ++i) {
    const char c = sourcePath[i];
    if (isLeadByte(static_cast<unsigned char>(c)) && !FollowedBySlash(sourcePath, i)) {
      ++i;  // the second byte of the character is no separator and no dot
    } else if (c == '.') {
      extension = i;
    } else if (c == '/' || c == '\\' || c == ':') {
      extension = std::string_view::npos;
    }
  }
  std::string path(sourcePath.substr(0, extension));
  path += ".s";
  return path;
}

}  // namespace tamso
