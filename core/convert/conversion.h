// core/convert: program text to S-records (the line splitter, the normaliser,
// the record format, the conversion run, the output path rule). Uses files/.
//
// One whole conversion: source lines in, S-record file out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "convert/normalise.h"
#include "convert/source.h"
#include "convert/srecord.h"
#include "files/output_file.h"

namespace tamso {

inline constexpr std::uint32_t kDefaultDestinationAddress = 0x10000;
inline constexpr std::string_view kDefaultAddressText = "$10000";

// Reads an address text: leading spaces, then "$" and hexadecimal digits from
// $0 to $FFFFFFFF, or an optional sign and decimal digits from -2147483647 to
// 2147483647 (-2147483648 is not valid); nothing may follow. The result is
// the value's 32-bit pattern.
std::optional<std::uint32_t> ParseDestinationAddress(std::string_view text);
// The same, telling a text of the right form whose value lies outside those
// ranges from one that is no address at all.
struct AddressReading {
  std::optional<std::uint32_t> value;
  bool outOfRange = false;  // no value: the digits' value is past the range
};
AddressReading ReadDestinationAddress(std::string_view text);
// The same, with $10000 for a text that is not valid.
std::uint32_t DestinationAddress(std::string_view text);

// An address as a user gives it, in the window's field or on the command
// line: what ReadDestinationAddress reads, and also, after the same leading
// spaces, "0x" or "0X" and hexadecimal digits from 0x0 to 0xFFFFFFFF, which
// needs no quoting in a shell.
AddressReading ReadUserAddress(std::string_view text);
// The address text a conversion is given for what the user gave: the value
// in the "$" form when ReadUserAddress takes it, else the text as it stands,
// which the conversion warns of and replaces by the default.
std::string ConversionAddressText(std::string_view given);

// Removes bytes 0x00 to 0x20 from both ends.
inline std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  return line;
}

// What the limits of a stored line and of a read line cost a source line.
enum class LineLoss {
  None,          // the stored text is all the line would give (comments aside)
  StoredLimit,   // text past the 255 bytes a stored line holds
  ReadLimit,     // text past the 4096 bytes a line is read up to
};

// A source line brought into its stored form.
struct StoredForm {
  std::string_view trimmed;   // the line as read, trimmed: a view into it
  std::size_t offset = 0;     // where `trimmed` starts in the line
  LineLoss loss = LineLoss::None;
  std::optional<std::size_t> cut;  // the first byte lost, when something was
};

// Trims and normalises `line` into `normalised`, and tells whether bytes of
// its stored text were lost: only text, not a comment, counts, and past the
// 4096-byte read cut what was dropped counts when it holds more than blanks.
StoredForm NormaliseSourceLine(const SourceLine& line, NormalisedLine& normalised);

// Something the conversion did that the user may not expect. The output is
// the same whether or not anybody listens.
struct Warning {
  enum class Kind {
    InvalidAddress,    // the default address was used
    NoLineNumber,      // a line with text but no number was skipped
    LineCut,           // a program line lost bytes to the length limit
    NotAscending,      // a line number not above the one before it
    StoppedAtMark,     // an end-of-text mark ended the conversion
    StoppedAtNul,      // a NUL byte ended the text; later bytes are not read
    NumberTooLarge,    // a line number past 32 bits was stored modulo 2^32
  };
  Kind kind;
  std::size_t line;  // 1-based line of the source; 0 for the address
  std::string text;
};

// The warning of a NUL that ended a source's text with bytes after it, as
// a conversion gives it; none for a text that ended otherwise.
std::optional<Warning> EndingNulWarning(const std::optional<EndingNul>& nul);

// True for the warnings that mean the image does not hold all of the program.
bool MeansIncompleteImage(Warning::Kind kind);


struct ConversionOptions {
  std::function<void(const Warning&)> onWarning;  // may be empty
  // With this set, a conversion that warned writes no file and throws.
  bool failOnWarning = false;
  // The file the lines were read from; the output may never replace it.
  // `sourceFile`, the identity of the open source, where the caller has
  // one; else the file `sourcePath` names.
  std::string sourcePath;
  std::optional<FileIdentity> sourceFile;
};

struct ConversionReport {
  std::size_t warnings = 0;
  bool incomplete = false;      // a warning of MeansIncompleteImage was given
  std::size_t storedLines = 0;  // program lines placed in the image
  bool defaultAddress = false;  // the address text was not valid: $10000 was used
  std::uint32_t start = 0;      // destination address
  std::uint32_t end = 0;        // address after the end line
};

// Whether a result is reported as invalid rather than done: the image does
// not hold all of the program, holds no line of it, or lies at the default
// address in place of the one given.
bool ResultIsInvalid(const ConversionReport& report);
// The warnings that make a result invalid.
bool MakesResultInvalid(Warning::Kind kind);
// The reason for a result that holds no line.
inline constexpr std::string_view kNoLineStoredText =
    "no line has a line number: the image holds only the end line";

// Converts every line into S-records written to `sink` (flushed at the end).
ConversionReport ConvertLines(LineSource& lines, std::string_view addressText,
                              OutputSink& sink,
                              const ConversionOptions& options = {});

// Converts into `out`, which sees what is written at once (standard output,
// a FIFO, a device): with failOnWarning the records wait in a spool until
// the whole source is converted, so that a warning leaves `out` without a
// byte and throws NotWrittenError naming `outName`.
ConversionReport ConvertWholeOrNothing(LineSource& lines, std::string_view addressText, OutputSink& out,
                                       const std::string& outName, const ConversionOptions& options);

// Converts into the file at `outputPath`, which is replaced only once the
// whole new file is on disk. Throws ConversionError on any failure, leaving
// an earlier file at that path as it was.
ConversionReport RunConversion(LineSource& lines, std::string_view addressText,
                               const std::string& outputPath,
                               const ConversionOptions& options = {});
ConversionReport RunConversion(const std::vector<std::string>& lines,
                               std::string_view addressText,
                               const std::string& outputPath,
                               const ConversionOptions& options = {});

}  // namespace tamso
