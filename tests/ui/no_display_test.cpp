// tamso started where there is no display: one line on standard error that
// says so and points to tamso-convert, exit status 1, no abort (no core
// file). (The answers on the terminal without a display: command_line_test.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../process.h"
#include "../temp_dir.h"

namespace {

using tamso::testing::ProcessOptions;
using tamso::testing::ProcessResult;
using tamso::testing::RunProcess;

const std::string kTamso = TAMSO_WINDOW;

struct Place {
  const char* name;
  std::vector<std::string> environment;  // for env(1): -u NAME, NAME=VALUE
  const char* named;                     // what the message says of the display
};

// Where a window cannot appear: no display named, or one no X server
// answers at.
const Place kPlaces[] = {
    {"no DISPLAY", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"},
     "DISPLAY is not set"},
    {"DISPLAY with no server",
     {"-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", "DISPLAY=:4999"}, "DISPLAY=:4999"},
    {"only a Wayland display, with no server",
     {"-u", "DISPLAY", "-u", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY=tamso-test-none"},
     "WAYLAND_DISPLAY=tamso-test-none"},
    {"xcb asked for by name", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb"},
     "DISPLAY is not set"},
};

ProcessResult RunAt(const Place& place, const std::vector<std::string>& arguments,
                    const std::filesystem::path& directory) {
  std::vector<std::string> argv{"env"};
  argv.insert(argv.end(), place.environment.begin(), place.environment.end());
  argv.push_back(kTamso);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessOptions options;
  options.workingDirectory = directory.string();
  return RunProcess(argv, options);
}

TEST(NoDisplay, OneLineAndStatusOne) {
  for (const Place& place : kPlaces) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"prog.kvb"}}) {
      SCOPED_TRACE(place.name + std::string(arguments.empty() ? "" : " with a file"));
      tamso::testing::TempDir dir;
      const ProcessResult result = RunAt(place, arguments, dir.path());
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.out, "");
      // One line, naming the display and the program that needs none.
      EXPECT_EQ(result.err, std::string("tamso: error: no display found (") + place.named +
                                "); the window needs one, tamso-convert converts without one\n");
      // Nothing left behind: no core file, no output.
      EXPECT_TRUE(dir.Names().empty());
    }
  }
}

}  // namespace
