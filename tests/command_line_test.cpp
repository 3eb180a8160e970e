// tamso-convert and tamso-send read their options alike: the same kind of
// wrong option gets the same words, in the same usage error, from both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace tamso {
namespace {

using testing::RunProcess;

// Pairs the name a program prints before its messages with the path it is started from, taken from
// the TAMSO_CONVERT and TAMSO_SEND macros.
struct Program {
  std::string name;
  std::string path;
};

// The loops below run each case against both entries, so the two programs are held to the same
// text, and a mismatch names the program in the trace.
const std::vector<Program> kPrograms = {{"tamso-convert", TAMSO_CONVERT}, {"tamso-send", TAMSO_SEND}};

// One wrong command line: kind only labels the trace, arguments follow the program path, and
// message is the expected text between "name: " and the newline.
struct WrongOption {
  std::string kind;
  std::vector<std::string> arguments;
  std::string message;
};

// Where an option is missing its value, "f" goes first and the option last, so no later argument
// can be taken as the value. An abbreviation such as --qui or --addr is reported under its full
// name.
TEST(WrongOptions, BothProgramsSayTheSame) {
  const std::vector<WrongOption> cases = {
      {"an unknown letter", {"-Z", "f"}, "unknown option: -Z"},
      {"an unknown letter after a known one", {"-qZ", "f"}, "unknown option: -Z"},
      {"an unknown letter before a known one", {"-Zq", "f"}, "unknown option: -Z"},
      {"an unknown name", {"--frobnicate", "f"}, "unknown option: --frobnicate"},
      {"an unknown name with a value", {"--frobnicate=1", "f"}, "unknown option: --frobnicate"},
      {"a value for a switch", {"--quiet=1", "f"}, "option takes no argument: --quiet"},
      {"a value for an abbreviated switch", {"--qui=1", "f"}, "option takes no argument: --quiet"},
      {"a letter without its value", {"f", "-a"}, "option requires an argument: -a"},
      {"a letter without its value after a switch", {"f", "-qa"}, "option requires an argument: -a"},
      {"a name without its value", {"f", "--address"}, "option requires an argument: --address"},
      {"an abbreviation without its value", {"f", "--addr"}, "option requires an argument: --address"},
  };
  // Eleven cases times two programs makes 22 runs; SCOPED_TRACE tells which pair failed.
  for (const auto& program : kPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program.name + ", " + c.kind);
      std::vector<std::string> argv{program.path};
      argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
      const auto run = RunProcess(argv);
      // A usage error is exit code 2 with nothing on stdout and exactly two lines on stderr: the
      // message, then the pointer to --help.
      EXPECT_EQ(run.exitCode, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, program.name + ": " + c.message + "\nTry '" + program.name +
                             " --help' for more information.\n");
    }
  }
}

// "--ver" is a prefix of both --verify and --version, so it resolves to neither, and the message
// lists every candidate in parentheses.
TEST(WrongOptions, AnAmbiguousAbbreviationNamesTheCandidates) {
  const auto run = RunProcess({TAMSO_CONVERT, "--ver", "f"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err,
            "tamso-convert: ambiguous option: --ver (--verify, --version)\n"
            "Try 'tamso-convert --help' for more information.\n");
}

// "--vers" matches --version alone in both programs, so it must act as --version and succeed.
TEST(WrongOptions, AnAbbreviationThatIsUniqueIsTheOption) {
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program.name);
    const auto run = RunProcess({program.path, "--vers"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // rfind with position 0 can only match at the start, so it gives 0 exactly when the output
    // begins with the name and a space, and npos otherwise.
    EXPECT_EQ(run.out.rfind(program.name + " ", 0), 0u) << run.out;
  }
}

}  // namespace
}  // namespace tamso
