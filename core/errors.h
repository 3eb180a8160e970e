// Errors a conversion reports to its caller.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamso {

// A failure with a message meant for the user, without a final ".".
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The messages, with the path in place of %s.
std::string CannotCreateMessage(std::string_view path);   // output file
std::string CannotWriteMessage(std::string_view path);    // output file
std::string CannotOpenMessage(std::string_view path);     // source file
std::string CannotReadMessage(std::string_view path);     // source file
std::string OutputIsSourceMessage(std::string_view path);
// An output left unwritten because warnings count as errors.
std::string NotWrittenMessage(std::string_view path, std::size_t warnings);

}  // namespace tamso
