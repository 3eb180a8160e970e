#include "command_line.h"

#include "diagnostics.h"

#include <getopt.h>

#include <iostream>
#include <vector>

namespace tamso::cli {
namespace {

// A long option's value in getopt's table: apart from every letter, so that
// optopt tells which of the two forms went wrong.
constexpr int kLongOptionBase = 1000;

class OptionTable {
 public:
  explicit OptionTable(std::span<const OptionDefinition> definitions) : definitions_(definitions) {
    letters_ = ":";  // a missing argument is told apart from an unknown option
    for (std::size_t i = 0; i < definitions.size(); ++i) {
      const OptionDefinition& definition = definitions[i];
      const int argument = definition.takesArgument ? required_argument : no_argument;
      longOptions_.push_back({definition.name, argument, nullptr, kLongOptionBase + static_cast<int>(i)});
      if (definition.letter != 0) {
        letters_ += definition.letter;
        if (definition.takesArgument) letters_ += ':';
      }
    }
    longOptions_.push_back({nullptr, 0, nullptr, 0});
  }

  const char* letters() const { return letters_.c_str(); }
  const option* longOptions() const { return longOptions_.data(); }

  // The index of the option getopt returned, if it is one of the table's.
  std::optional<std::size_t> IndexOf(int value) const {
    if (value >= kLongOptionBase && value < kLongOptionBase + static_cast<int>(definitions_.size())) {
      return static_cast<std::size_t>(value - kLongOptionBase);
    }
    for (std::size_t i = 0; i < definitions_.size(); ++i) {
      if (definitions_[i].letter != 0 && definitions_[i].letter == value) return i;
    }
    return std::nullopt;
  }

  // The option getopt stopped at, as the user wrote it: "-x" for a short
  // option (also inside "-qx"), "--name" for a long one.
  std::string Offending(char** argv) const {
    if (optopt > 0 && optopt < kLongOptionBase) return std::string("-") + static_cast<char>(optopt);
    if (const auto index = IndexOf(optopt)) return std::string("--") + definitions_[*index].name;
    const std::string given = argv[optind - 1];
    return given.substr(0, given.find('='));
  }

  // What is wrong with the option getopt refused.
  std::string Complaint(char** argv) const {
    const std::string offending = Offending(argv);
    if (optopt >= kLongOptionBase) return "option takes no argument: " + offending;
    if (optopt == 0) return Unmatched(offending);
    return "unknown option: " + offending;
  }

 private:
  // "unknown option" or "ambiguous option" for a long option no name matched.
  std::string Unmatched(const std::string& given) const {
    const std::string_view prefix = std::string_view(given).substr(2);
    std::string candidates;
    int matches = 0;
    for (const OptionDefinition& definition : definitions_) {
      if (!std::string_view(definition.name).starts_with(prefix)) continue;
      candidates += std::string(matches++ ? ", --" : "--") + definition.name;
    }
    if (matches > 1) return "ambiguous option: " + given + " (" + candidates + ")";
    return "unknown option: " + given;
  }

  std::span<const OptionDefinition> definitions_;
  std::string letters_;
  std::vector<option> longOptions_;
};

}  // namespace

std::string DisplayName(const std::string& operand) {
  return operand == kStandardStream ? kStandardInputName : operand;
}

CommandLine::CommandLine(std::string program, std::string_view usage, std::string_view version,
                         Diagnostics& diagnostics)
    : program_(std::move(program)), usage_(usage), version_(version), diagnostics_(diagnostics) {}

std::optional<int> CommandLine::ParseOptions(int argc, char** argv,
                                             std::span<const OptionDefinition> programOptions,
                                             const OptionHandler& handle) {
  std::vector<OptionDefinition> options(programOptions.begin(), programOptions.end());
  const std::size_t help = options.size();
  options.push_back({"help", 'h', false});
  options.push_back({"version", 'V', false});
  const OptionTable table(options);
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, table.letters(), table.longOptions(), nullptr)) != -1;) {
    if (c == ':') return UsageError("option requires an argument: " + table.Offending(argv));
    const auto index = table.IndexOf(c);
    if (c == '?' || !index) return UsageError(table.Complaint(argv));
    if (*index == help) return Answer(usage_, diagnostics_);
    if (*index == help + 1) return Answer(program_ + " " + std::string(version_) + "\n", diagnostics_);
    if (const auto status = handle(*index, options[*index].takesArgument ? optarg : nullptr)) {
      return status;
    }
  }
  operands_ = std::span<char* const>(argv + optind, static_cast<std::size_t>(argc - optind));
  return std::nullopt;
}

int CommandLine::UsageError(std::string_view message) const {
  std::cerr << program_ << ": " << message << "\n"
            << "Try '" << program_ << " --help' for more information.\n";
  return kExitUsage;
}

}  // namespace tamso::cli
