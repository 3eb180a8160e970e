// Messages for standard error in the compilers' form, "FILE:LINE: severity: text".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "convert/conversion.h"
#include "image/image_reader.h"

namespace tamso::cli {

// A file name as messages print it: as it is, unless it holds a control
// byte (a newline, say) that would break the "FILE:LINE:" form; then
// quoted as a shell reads it back, as ls --quoting-style=shell-escape does:
// 'a'$'\n''b'.
std::string QuotedName(std::string_view name);

// Gathers messages so that a long run of notes or warnings costs a few large
// writes, not several small ones per message.
class Diagnostics {
 public:
  Diagnostics() = default;
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;
  ~Diagnostics() { Flush(); }

  // "FILE:LINE: SEVERITY: TEXT", without the line where it is 0; FILE as
  // QuotedName prints it.
  void Add(std::string_view file, std::size_t line, std::string_view severity,
           std::string_view text);

  // Starts a message whose text the caller appends to the returned buffer;
  // End() closes it.
  std::string& Begin(std::string_view file, std::size_t line, std::string_view severity);
  void End();

  // An image check's errors, then its notes, each at its record's line.
  void AddImageReport(std::string_view file, const ImageReport& report);

  // Writes out what is gathered.
  void Flush();

 private:
  static constexpr std::size_t kFlushSize = 64 * 1024;
  std::string buffer_;
};

// Conversion options whose warnings go to `diagnostics` as coming from
// `name` (as errors under `strict`, not at all when `quiet`).
ConversionOptions ReportingOptions(Diagnostics& diagnostics, const std::string& name, bool quiet,
                                   bool strict);

// Prints `text` on standard output (help, version); false, with the error
// added to `diagnostics`, when the write fails.
bool PrintToStandardOutput(std::string_view text, Diagnostics& diagnostics);
// The same as an exit status: kExitSuccess, or kExitFailed when unwritten.
int Answer(std::string_view text, Diagnostics& diagnostics);

}  // namespace tamso::cli
