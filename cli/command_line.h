// What every command-line program of tamso shares: exit statuses, the names
// of the standard streams, usage errors and the reading of options.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamso::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;  // the work failed; a message says why
inline constexpr int kExitUsage = 2;   // a wrong command line

// The operand that stands for standard input (or, as OUTPUT, standard output).
inline constexpr const char* kStandardStream = "-";
inline constexpr const char* kStandardInputName = "standard input";
inline constexpr const char* kStandardOutputName = "standard output";

// An operand as messages name it: standard input's name for "-".
std::string DisplayName(const std::string& operand);

// One option a program takes.
struct OptionDefinition {
  const char* name;        // the long name, without "--"
  char letter;             // the short name, 0 for none
  bool takesArgument;
};

// Called for each option found: its index in the table, and its argument
// (nullptr for an option without one). An exit status ends the parsing.
using OptionHandler = std::function<std::optional<int>(std::size_t option, const char* argument)>;

class Diagnostics;

class CommandLine {
 public:
  // `usage` is the --help text; --version prints "PROGRAM VERSION". Their
  // failures to be written go to `diagnostics`.
  CommandLine(std::string program, std::string_view usage, std::string_view version,
              Diagnostics& diagnostics);

  // Reads the options of `argv` in getopt's way (options and operands may
  // mix; "--" ends the options). -h/--help and -V/--version come besides
  // `options` and are answered here, with the exit status. A wrong option
  // is a usage error, worded the same in every program. Afterwards
  // operands() holds the rest.
  std::optional<int> ParseOptions(int argc, char** argv, std::span<const OptionDefinition> options,
                                  const OptionHandler& handle);
  std::span<char* const> operands() const { return operands_; }

  // "PROGRAM: MESSAGE" and the line that points to --help; returns kExitUsage.
  int UsageError(std::string_view message) const;

 private:
  std::string program_;
  std::string_view usage_;
  std::string_view version_;
  Diagnostics& diagnostics_;
  std::span<char* const> operands_;
};

}  // namespace tamso::cli
