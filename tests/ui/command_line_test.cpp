// The window's own command line, run as a process with no display: what it
// answers on the terminal needs no window system, and an unknown option is a
// usage error before any window is tried.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../process.h"

namespace {

using tamso::testing::ProcessResult;
using tamso::testing::RunProcess;

const std::string kTamso = TAMSO_WINDOW;

// Runs tamso with `arguments` and no display to connect to.
ProcessResult RunWithoutDisplay(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb",
                                kTamso};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunProcess(argv);
}

std::string Help() {
  const ProcessResult help = RunWithoutDisplay({"--help"});
  EXPECT_EQ(help.exitCode, 0) << help.err;
  return help.out;
}

TEST(WindowCommandLine, HelpNamesTheUsageAndEveryOption) {
  const std::string help = Help();
  EXPECT_EQ(help.rfind("usage: tamso [FILE]\n", 0), 0u) << help;
  EXPECT_NE(help.find("-h, --help"), std::string::npos) << help;
  EXPECT_NE(help.find("-V, --version"), std::string::npos) << help;
}

struct Answered {
  std::vector<std::string> arguments;
  bool help;  // else the version
};

TEST(WindowCommandLine, AnswersWithoutADisplay) {
  const std::string help = Help();
  const std::string version = std::string("tamso ") + TAMSO_VERSION + "\n";
  const Answered cases[] = {
      {{"--help"}, true},          {{"-h"}, true},
      {{"--version"}, false},      {{"-V"}, false},
      {{"-h", "prog.kvb"}, true},  {{"prog.kvb", "--version"}, false},
      {{"--version", "-h"}, false},
  };
  for (const Answered& c : cases) {
    const ProcessResult result = RunWithoutDisplay(c.arguments);
    SCOPED_TRACE(c.arguments.front());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.help ? help : version);
    EXPECT_EQ(result.err, "");
  }
}

TEST(WindowCommandLine, UnknownOptionIsAUsageError) {
  const std::vector<std::vector<std::string>> cases = {
      {"-x"}, {"--frobnicate", "prog.kvb"}, {"prog.kvb", "-q"}, {"--helpme"},
      // Qt's options as Qt spells them, and no others of its kind.
      {"--style", "fusion"}, {"-stylefusion"}, {"-nograb"},
  };
  for (const auto& arguments : cases) {
    const ProcessResult result = RunWithoutDisplay(arguments);
    const std::string& option = arguments[0][0] == '-' ? arguments[0] : arguments[1];
    SCOPED_TRACE(option);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tamso: unknown option " + option +
                              "\nTry 'tamso --help' for more information.\n");
  }
}

// Qt's own options go to Qt: the window is tried (and, with no display,
// not found), the option not refused; one whose value is missing is.
TEST(WindowCommandLine, QtOptionsAreQts) {
  const std::vector<std::vector<std::string>> taken = {
      {"-style", "fusion"}, {"-style=fusion", "prog.kvb"}, {"-reverse"},
      {"-qwindowtitle", "x", "prog.kvb"}, {"-display", ":4999"}, {"prog.kvb", "-widgetcount"},
  };
  for (const auto& arguments : taken) {
    const ProcessResult result = RunWithoutDisplay(arguments);
    SCOPED_TRACE(arguments[0]);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("tamso: error: no display found"), std::string::npos) << result.err;
  }
  // After "--" a name like an option is a file.
  const ProcessResult file = RunWithoutDisplay({"--", "-style"});
  EXPECT_EQ(file.exitCode, 1) << file.err;
  EXPECT_NE(file.err.find("no display found"), std::string::npos) << file.err;
  const ProcessResult missing = RunWithoutDisplay({"-style"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err, "tamso: option requires an argument: -style\n"
                         "Try 'tamso --help' for more information.\n");
}

TEST(WindowCommandLine, FailedWriteOfTheAnswerIsAFailure) {
  for (const char* option : {"--help", "--version"}) {
    const ProcessResult result = RunProcess(
        {"sh", "-c", "exec env -u DISPLAY \"$0\" \"$1\" >/dev/full", kTamso, option});
    SCOPED_TRACE(option);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("tamso: standard output: No space left on device"), std::string::npos)
        << result.err;
  }
}

}  // namespace
