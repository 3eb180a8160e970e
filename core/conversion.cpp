/*
 * Converts source lines into an encoded program image written to an output sink, starting at a
 * destination address given as text. ConvertLines reads the address, or falls back to the default
 * with a warning, then trims, normalises, parses and encodes each numbered line in order. A
 * WarningLog counts each warning into the report and passes it to the optional callback. An
 * end-of-text mark stops the loop early, and a closing empty line is always encoded before the
 * flush. RunConversion writes through an AtomicOutputFile and commits it only if failOnWarning
 * does not throw first.
 */
#include "conversion.h"

#include <charconv>

#include "errors.h"
#include "normalise.h"
#include "output_file.h"

namespace tamso {
namespace {

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> ParseDigits(std::string_view digits, int base,
                                         std::uint64_t limit) {
  std::uint64_t value = 0;
  // Fails on empty input, any from_chars error including overflow of 64 bits, bytes left after the
  // digits, or a value above limit; for example, "1F" in base 16 gives 31, while "1G" fails.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      value > limit) {
    return std::nullopt;
  }
  return value;
}

// Counts and hands on the warnings of one conversion.
class WarningLog {
 public:
  WarningLog(const ConversionOptions& options, ConversionReport& report)
      : options_(options), report_(report) {}

  void Add(Warning::Kind kind, std::size_t line, std::string text) {
    ++report_.warnings;
    report_.incomplete = report_.incomplete || MeansIncompleteImage(kind);
    if (options_.onWarning) options_.onWarning(Warning{kind, line, std::move(text)});
  }

 private:
  const ConversionOptions& options_;
  ConversionReport& report_;
};

}  // namespace

std::optional<std::uint32_t> ParseDestinationAddress(std::string_view text) {
  // Only spaces are skipped; on an all-space string npos is clamped to size, so the view becomes
  // empty.
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  if (text.starts_with('$')) {
    const auto value = ParseDigits(text.substr(1), 16, 0xFFFFFFFFu);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
  }
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  // A bare sign, or a sign not followed by a digit, is rejected.
  if (text.empty() || !IsDecimalDigit(text.front())) return std::nullopt;
  const auto magnitude = ParseDigits(text, 10, 0x7FFFFFFFu);
  if (!magnitude) return std::nullopt;
  const auto value = static_cast<std::uint32_t>(*magnitude);
  // A decimal magnitude is capped at 0x7FFFFFFF, and a minus wraps it modulo 2^32, so "-16" gives
  // 0xFFFFFFF0.
  return negative ? 0u - value : value;
}

std::uint32_t DestinationAddress(std::string_view text) {
  return ParseDestinationAddress(text).value_or(kDefaultDestinationAddress);
}

std::string_view TrimLine(std::string_view line) {
  // Bytes up to 0x20 count as blanks, so tabs, CR and other control bytes are trimmed from both
  // ends.
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  return line;
}

bool MeansIncompleteImage(Warning::Kind kind) {
  return kind == Warning::Kind::LineCut || kind == Warning::Kind::StoppedAtMark;
}

ConversionReport ConvertLines(LineSource& lines, std::string_view addressText,
                              OutputSink& sink, const ConversionOptions& options) {
  ConversionReport report;
  WarningLog warnings(options, report);
  const auto address = ParseDestinationAddress(addressText);
  if (!address) {
    warnings.Add(Warning::Kind::InvalidAddress, 0,
                 "address \"" + std::string(addressText) + "\" is not valid; using " +
                     std::string(kDefaultAddressText));
  }
  ConversionState state{&sink, address.value_or(kDefaultDestinationAddress), false};
  report.start = state.address;

  std::optional<std::uint32_t> previousNumber;
  NormalisedLine normalised;
  SourceLine line;
  // Every line read is counted, skipped ones included, so warnings name the input line.
  for (std::size_t lineNumber = 1; lines.Next(line); ++lineNumber) {
    NormaliseLine(TrimLine(line.bytes), normalised);
    const bool cut = normalised.cut() || line.cut;
    const auto program = ParseProgramLine(normalised);
    if (!program) {
      // Empty lines and lines that start with a digit but do not parse are skipped silently.
      if (!normalised.text().empty() && !IsDecimalDigit(normalised.text().front())) {
        warnings.Add(Warning::Kind::NoLineNumber, lineNumber, "no line number; line skipped");
      }
      continue;
    }
    if (cut) {
      warnings.Add(Warning::Kind::LineCut, lineNumber,
                   "line longer than 255 bytes; the rest of its text is not stored");
    }
    // A number that does not ascend is still stored; the next line is compared against it.
    if (previousNumber && program->number <= *previousNumber) {
      warnings.Add(Warning::Kind::NotAscending, lineNumber,
                   "line number " + std::to_string(program->number) +
                       " does not ascend (the line before is " +
                       std::to_string(*previousNumber) + ")");
    }
    previousNumber = program->number;
    EncodeProgramLine(*program, state);
    ++report.storedLines;
    // The line that sets endOfText is counted as stored before the loop breaks.
    if (state.endOfText) {
      warnings.Add(Warning::Kind::StoppedAtMark, lineNumber,
                   "end-of-text mark (0x1A): conversion stopped; later lines are not converted");
      break;
    }
  }
  // Runs after a normal end and after a break alike, before the flush, so report.end includes it.
  EncodeLine({}, true, state);
  sink.Flush();
  report.end = state.address;
  return report;
}

ConversionReport RunConversion(LineSource& lines, std::string_view addressText,
                               const std::string& outputPath,
                               const ConversionOptions& options) {
  AtomicOutputFile output(outputPath, options.sourcePath);
  const ConversionReport report = ConvertLines(lines, addressText, output, options);
  // Throwing here skips Commit, so the output file is not committed.
  if (options.failOnWarning && report.warnings > 0) {
    throw NotWrittenError(outputPath, report.warnings);
  }
  output.Commit();
  return report;
}

ConversionReport RunConversion(const std::vector<std::string>& lines,
                               std::string_view addressText,
                               const std::string& outputPath,
                               const ConversionOptions& options) {
  VectorLineSource source(lines);
  return RunConversion(source, addressText, outputPath, options);
}

}  // namespace tamso
