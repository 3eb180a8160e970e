// Texts given on the command line for the line, in C's escapes, and bytes
// from the line shown so that every byte can be seen.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamso {

// `text` with \r, \n, \t, \xHH (one or two hexadecimal digits) and \\ turned
// into the bytes they stand for; nothing for a backslash followed by
// anything else, or at the end.
std::optional<std::string> ParseEscapes(std::string_view text);

// `bytes` as the escapes above write them: printable ASCII as it is (a
// backslash doubled), CR, LF and TAB as \r, \n, \t, every other byte as \xHH.
std::string EscapeBytes(std::string_view bytes);

}  // namespace tamso
