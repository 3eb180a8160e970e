#include "convert/conversion.h"

#include <algorithm>
#include <charconv>

#include "errors.h"
#include "convert/normalise.h"

namespace tamso {
namespace {

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Digits of `base` whose value is at most `limit`; `outOfRange` says that
// digits alone (a value past the limit) made them fail.
std::optional<std::uint64_t> ParseDigits(std::string_view digits, int base, std::uint64_t limit,
                                         bool& outOfRange) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || end != digits.data() + digits.size() ||
      (error != std::errc() && error != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  outOfRange = error == std::errc::result_out_of_range || value > limit;
  if (outOfRange) return std::nullopt;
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

// Whether the normalised text ends inside a string literal: a literal runs
// to the next quote, so the quotes of closed ones pair up.
bool EndsInsideLiteral(std::string_view normalised) {
  return std::count(normalised.begin(), normalised.end(), '"') % 2 != 0;
}

// The 255-byte cut reports a loss whenever a longer line was cut; where the
// byte just past the kept ones is an apostrophe outside a literal, only a
// comment was dropped.
bool OnlyCommentPastStoredLimit(std::string_view trimmed, std::string_view normalised) {
  return normalised.size() == kMaxStoredLineBytes && trimmed.size() > kMaxStoredLineBytes &&
         trimmed[kMaxStoredLineBytes] == '\'' && !EndsInsideLiteral(normalised);
}

// The read cut loses stored text when the normaliser took every byte it was
// given (no comment stopped it) and the dropped bytes hold more than blanks
// that are not a comment: their first byte above a blank is text, unless it
// is an apostrophe outside a literal, which starts a comment. Blanks alone
// lose nothing: those before a comment or at the line's end only pad it.
bool TextLostToReadLimit(const SourceLine& line, std::string_view trimmed,
                         std::string_view normalised) {
  if (!line.cut || line.textAfterCut == '\0' || normalised.size() != trimmed.size()) return false;
  return line.textAfterCut != '\'' || EndsInsideLiteral(normalised);
}

// A line number's digits name a value past 32 bits.
bool ExceedsThirtyTwoBits(std::string_view digits) {
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  constexpr std::string_view kLargest = "4294967295";
  return digits.size() > kLargest.size() || (digits.size() == kLargest.size() && digits > kLargest);
}

std::string LossText(LineLoss loss) {
  return loss == LineLoss::StoredLimit
             ? "line longer than 255 bytes; the rest of its text is not stored"
             : "line longer than 4096 bytes; its text past byte 4096 is not read";
}

std::string NulWarningText(const EndingNul& nul) {
  std::string text = "NUL byte: the text ends here; ";
  if (!nul.bytesAfter) {
    text += "the rest is not read";
  } else {
    text += *nul.bytesAfter == 1 ? std::string("the byte after it is not read")
                                 : "the " + std::to_string(*nul.bytesAfter) + " bytes after it are not read";
  }
  if (nul.looksLikeUtf16) text += " (the text looks like UTF-16: save it as UTF-8 first)";
  return text;
}

}  // namespace

StoredForm NormaliseSourceLine(const SourceLine& line, NormalisedLine& normalised) {
  StoredForm form;
  form.trimmed = TrimLine(line.bytes);
  form.offset = static_cast<std::size_t>(form.trimmed.data() - line.bytes.data());
  NormaliseLine(form.trimmed, normalised);
  if (normalised.cut() && !OnlyCommentPastStoredLimit(form.trimmed, normalised.text())) {
    form.loss = LineLoss::StoredLimit;
    form.cut = form.offset + kMaxStoredLineBytes;
  } else if (TextLostToReadLimit(line, form.trimmed, normalised.text())) {
    form.loss = LineLoss::ReadLimit;
    form.cut = kMaxSourceLineBytes;
  }
  return form;
}

AddressReading ReadDestinationAddress(std::string_view text) {
  AddressReading reading;
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  if (text.starts_with('$')) {
    reading.value = ParseDigits(text.substr(1), 16, 0xFFFFFFFFu, reading.outOfRange);
    return reading;
  }
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !IsDecimalDigit(text.front())) return reading;
  const auto magnitude = ParseDigits(text, 10, 0x7FFFFFFFu, reading.outOfRange);
  if (magnitude) {
    const auto value = static_cast<std::uint32_t>(*magnitude);
    reading.value = negative ? 0u - value : value;
  }
  return reading;
}

std::optional<std::uint32_t> ParseDestinationAddress(std::string_view text) {
  return ReadDestinationAddress(text).value;
}

std::uint32_t DestinationAddress(std::string_view text) {
  return ParseDestinationAddress(text).value_or(kDefaultDestinationAddress);
}

AddressReading ReadUserAddress(std::string_view text) {
  const std::string_view rest = text.substr(std::min(text.find_first_not_of(' '), text.size()));
  if (!rest.starts_with("0x") && !rest.starts_with("0X")) return ReadDestinationAddress(text);
  AddressReading reading;
  reading.value = ParseDigits(rest.substr(2), 16, 0xFFFFFFFFu, reading.outOfRange);
  return reading;
}

std::string ConversionAddressText(std::string_view given) {
  const auto value = ReadUserAddress(given).value;
  if (!value) return std::string(given);
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, *value, 16).ptr;
  return "$" + std::string(digits, end);
}

bool ResultIsInvalid(const ConversionReport& report) {
  return report.incomplete || report.defaultAddress || report.storedLines == 0;
}

std::optional<Warning> EndingNulWarning(const std::optional<EndingNul>& nul) {
  if (!nul || nul->bytesAfter == 0u) return std::nullopt;
  return Warning{Warning::Kind::StoppedAtNul, nul->line, NulWarningText(*nul)};
}

bool MakesResultInvalid(Warning::Kind kind) {
  return kind == Warning::Kind::InvalidAddress || MeansIncompleteImage(kind);
}

bool MeansIncompleteImage(Warning::Kind kind) {
  return kind == Warning::Kind::LineCut || kind == Warning::Kind::StoppedAtMark ||
         kind == Warning::Kind::StoppedAtNul;
}

ConversionReport ConvertLines(LineSource& lines, std::string_view addressText,
                              OutputSink& sink, const ConversionOptions& options) {
  ConversionReport report;
  WarningLog warnings(options, report);
  const auto address = ParseDestinationAddress(addressText);
  if (!address) {
    report.defaultAddress = true;
    warnings.Add(Warning::Kind::InvalidAddress, 0,
                 "address \"" + std::string(addressText) + "\" is not valid; using " +
                     std::string(kDefaultAddressText));
  }
  ConversionState state{&sink, address.value_or(kDefaultDestinationAddress), false};
  report.start = state.address;

  std::optional<std::uint32_t> previousNumber;
  NormalisedLine normalised;
  SourceLine line;
  for (std::size_t lineNumber = 1; lines.Next(line); ++lineNumber) {
    const StoredForm form = NormaliseSourceLine(line, normalised);
    const auto program = ParseProgramLine(normalised);
    if (!program) {
      if (!normalised.text().empty() && !IsDecimalDigit(normalised.text().front())) {
        warnings.Add(Warning::Kind::NoLineNumber, lineNumber, "no line number; line skipped");
      } else if (form.loss != LineLoss::None) {
        // A number whose text lay past a limit: the line vanishes.
        warnings.Add(Warning::Kind::LineCut, lineNumber, LossText(form.loss) + ", and no line is stored");
      }
      continue;
    }
    if (form.loss != LineLoss::None) warnings.Add(Warning::Kind::LineCut, lineNumber, LossText(form.loss));
    if (const std::string_view digits = normalised.text().substr(0, program->numberEnd);
        ExceedsThirtyTwoBits(digits)) {
      warnings.Add(Warning::Kind::NumberTooLarge, lineNumber,
                   "line number " + std::string(digits) + " does not fit in 32 bits; stored as " +
                       std::to_string(program->number));
    }
    if (previousNumber && program->number <= *previousNumber) {
      warnings.Add(Warning::Kind::NotAscending, lineNumber,
                   "line number " + std::to_string(program->number) +
                       " does not ascend (the line before is " +
                       std::to_string(*previousNumber) + ")");
    }
    previousNumber = program->number;
    EncodeProgramLine(*program, state);
    ++report.storedLines;
    if (state.endOfText) {
      warnings.Add(Warning::Kind::StoppedAtMark, lineNumber,
                   "end-of-text mark (0x1A): conversion stopped; later lines are not converted");
      break;
    }
  }
  if (auto nul = EndingNulWarning(lines.EndedAtNul()); nul && !state.endOfText) {
    warnings.Add(nul->kind, nul->line, std::move(nul->text));
  }
  EncodeLine({}, true, state);
  sink.Flush();
  report.end = state.address;
  return report;
}

}  // namespace tamso
