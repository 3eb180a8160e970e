// tamso-send fed nothing, or fed without end, against a simulated target on
// a pseudo-terminal pair: nothing empty replaces the program on the board,
// and endless input takes no more memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "send_child.h"
#include "serial_target.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::SameSettings;
using testing::SendChild;
using testing::SimulatedTarget;
using testing::TempDir;
using testing::WriteFile;

const std::string kSend = TAMSO_SEND;
const std::string kConvert = TAMSO_CONVERT;

std::vector<std::string> SendArguments(const SimulatedTarget& target, const std::vector<std::string>& more) {
  return testing::SendArguments(kSend, target, more);
}


// Input from which no program comes is refused, before a byte goes out: an
// empty program would replace the one on the board.
TEST(NothingToSend, IsRefusedAndNoByteGoesOut) {
  struct Case {
    const char* name;
    std::string input;  // on standard input
    std::vector<std::string> options;
    std::string shellBefore;  // a command piped into tamso-send instead
  };
  const std::string image = "S00600004844521B\r\nS311000100000000000A07454E440000000005\r\n"
                            "S30D0001000C0000000003000000E2\r\nS70500000000FA\r\n";
  const Case cases[] = {
      {"empty standard input", "", {}, ""},
      {"a failed conversion piped in", "", {}, kConvert + " -o - /nonexistent/nosuch.kvb"},
      {"no line has a number", "print 1\nrem nothing\n\n", {}, ""},
      {"an image after a comment line", "; made by hand\n" + image, {"-q"}, ""},
      {"only blank lines", "\n \r\n\t\n", {"--strict"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SimulatedTarget line;
    std::vector<std::string> args = SendArguments(line, c.options);
    args.push_back("-");
    ProcessOptions options;
    options.input = c.input;
    options.environment = {{"TAMSO_LOCK_DIR", dir.path().string()}};
    testing::ProcessResult run;
    if (c.shellBefore.empty()) {
      run = RunProcess(args, options);
    } else {
      std::string command = c.shellBefore + " 2>/dev/null |";
      for (const auto& arg : args) command += " '" + arg + "'";
      run = RunProcess({"sh", "-c", command}, options);
    }
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("standard input: error: not sent: no line has a line number"), std::string::npos)
        << run.err;
    EXPECT_EQ(line.ReceiveAllWritten(), 0u);
    EXPECT_TRUE(SameSettings(line.Settings(), line.initialSettings()));
    EXPECT_TRUE(dir.Names().empty());  // the port was not even locked
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Input without end (as from `yes '10 print 1'`): the memory stays flat and
// small whether or not the whole input must be seen before a byte goes out.
TEST(EndlessInput, TakesNoMoreMemory) {
  constexpr long kMostKiB = 64 * 1024;
  constexpr long kMostGrowthKiB = 8 * 1024;
  std::signal(SIGPIPE, SIG_IGN);
  for (const std::vector<std::string>& more : {std::vector<std::string>{}, {"--strict"}}) {
    SCOPED_TRACE(more.empty() ? "plain" : "--strict");
    TempDir dir;
    SimulatedTarget line;
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    std::vector<std::string> args = SendArguments(line, more);
    args.push_back("-");
    ProcessOptions options;
    options.inputDescriptor = input[0];
    options.environment = {{"TMPDIR", dir.path().string()}, {"TAMSO_LOCK_DIR", dir.path().string()}};
    // In a sanitizer build, freed memory waits in AddressSanitizer's
    // quarantine (256 MiB) before it is used again: without one, what is
    // measured is the program's own.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.environment.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"});
    SendChild sender(args, options);
    ::close(input[0]);
    // The pipe holds little: what has been written is about what was read.
    // A sample after every 2 MiB taken, whatever the machine's speed.
    std::string block;
    while (block.size() < (1 << 20)) block += "10 print 1\n";
    std::vector<long> samples;
    for (int mebibytes = 1; mebibytes <= 32 && !sender.Ended(); ++mebibytes) {
      if (!WriteAll(input[1], block)) break;
      if (mebibytes % 2 == 0) samples.push_back(ResidentKiB(sender.pid()));
    }
    EXPECT_FALSE(sender.Ended()) << sender.errors();
    sender.Signal(SIGTERM);
    ::close(input[1]);
    EXPECT_TRUE(sender.WaitFor(60s));
    ASSERT_EQ(samples.size(), 16u);
    const auto [least, most] = std::minmax_element(samples.begin() + 4, samples.end());
    EXPECT_LT(*most, kMostKiB);
    EXPECT_LT(*most - *least, kMostGrowthKiB);
    EXPECT_EQ(line.ReceiveAllWritten(), 0u);  // the input never ended: nothing was sent
  }
}

}  // namespace
}  // namespace tamso
