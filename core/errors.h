// Errors a conversion reports to its caller.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamso {

// What was being done to a file when the system refused.
enum class FileStep { Create, Write, Open, Read };

// A failure meant for the user. It has two texts: what() is the window's
// message (without a final "."), and `commandLineText()` the command line's
// English one; `file()` names the file both are about.
class ConversionError : public std::runtime_error {
 public:
  ConversionError(std::string windowText, std::string file, std::string commandLineText);
  // The system's failure `reason` (an errno value, 0 for none) at `step` on `path`.
  ConversionError(FileStep step, std::string path, int reason);
  // The same with the system's own words for the reason (Windows').
  ConversionError(FileStep step, std::string path, std::string_view reasonText);

  const std::string& file() const noexcept { return file_; }
  const std::string& commandLineText() const noexcept { return commandLineText_; }

 private:
  std::string file_;
  std::string commandLineText_;
};

// The window's messages, with the path in place of %s.
std::string CannotCreateMessage(std::string_view path);   // output file
std::string CannotWriteMessage(std::string_view path);    // output file
std::string CannotOpenMessage(std::string_view path);     // source file
std::string CannotReadMessage(std::string_view path);     // source file
std::string OutputIsSourceMessage(std::string_view path);

// "1 warning", "2 warnings": a count and its noun, singular or plural.
std::string Counted(std::size_t count, std::string_view noun);

// The output is the file the source was read from.
ConversionError OutputIsSourceError(const std::string& path);
// Standard output is the file `source`, read from: its own output would be
// read back.
ConversionError StandardOutputIsSourceError(const std::string& source);
// An output left unwritten because warnings count as errors.
ConversionError NotWrittenError(const std::string& path, std::size_t warnings);
// A failure of the spool file in `directory` that holds a conversion bound
// for standard output until it is complete.
ConversionError SpoolError(FileStep step, const std::string& directory, int reason);
ConversionError SpoolError(FileStep step, const std::string& directory, std::string_view reasonText);

}  // namespace tamso
