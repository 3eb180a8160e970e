// tamso-send stopped, fed nothing, or fed without end, against a simulated
// target on a pseudo-terminal pair: how fast a stop ends it, whether its
// count can be trusted to resume from, and that nothing empty replaces the
// program on the board.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <random>
#include <string>
#include <thread>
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
using Clock = SendChild::Clock;

const std::string kSend = TAMSO_SEND;
const std::string kConvert = TAMSO_CONVERT;

// How long a stop may take to end the process: a bound with room for a
// loaded machine, not a measure of speed.
constexpr auto kStopBound = 200ms;

std::vector<std::string> SendArguments(const SimulatedTarget& target, const std::vector<std::string>& more) {
  return testing::SendArguments(kSend, target, more);
}

std::string Converted(const std::string& file) { return testing::ConvertedBy(kConvert, file); }

// A flow and a pacing to stop a sending under.
struct StopCase {
  const char* name;
  std::vector<std::string> options;
};

class StopAtRandom : public ::testing::TestWithParam<StopCase> {
 protected:
  static void SetUpTestSuite() {
    directory_ = new TempDir;
    program_ = *directory_ / "long.kvb";
    WriteFile(program_, testing::ProgramOfLines(40000));
    records_ = new std::string(Converted(program_));
  }
  static void TearDownTestSuite() {
    delete records_;
    delete directory_;
  }

  // Sends, stops it by `signal` at a moment drawn by `random`, and checks
  // how it ended.
  void StopOnce(int signal, std::mt19937& random) {
    SimulatedTarget line;
    const termios before = line.Settings();
    std::vector<std::string> args = GetParam().options;
    args.push_back(program_);
    ProcessOptions options;
    options.environment = {{"TAMSO_LOCK_DIR", directory_->path().string()}};
    SendChild sender(SendArguments(line, args), options);
    // A slow target: the sender is held back by the line as by a real one.
    while (line.arrivals().empty() && !sender.Ended()) line.Receive(10ms);
    const auto moment = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution(10, 250)(random));
    while (Clock::now() < moment && !sender.Ended()) {
      line.Receive(1ms);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(sender.Ended()) << "finished before the stop: " << sender.errors();
    sender.Signal(signal);
    const auto signalled = Clock::now();
    const bool ended = sender.WaitFor(5s);
    const auto took = Clock::now() - signalled;
    ASSERT_TRUE(ended) << "a stop signal did not end the sending";
    EXPECT_LT(took, kStopBound) << std::chrono::duration<double, std::milli>(took).count() << " ms";
    EXPECT_TRUE(sender.KilledBy(signal)) << sender.errors();
    line.ReceiveUntilQuiet(300ms);

    EXPECT_TRUE(SameSettings(line.Settings(), before));
    const std::string received = line.Received();
    EXPECT_EQ(received, records_->substr(0, received.size()));
    const auto howFar = testing::ParseHowFar(sender.errors());
    ASSERT_TRUE(howFar) << sender.errors();
    // A pseudo-terminal holds no queue of its own: the count is exact, and
    // so neither above what arrived (a resume would skip records) nor below.
    EXPECT_EQ(howFar->bytes, received.size()) << sender.errors();
    const auto lineEnds = std::count(received.begin(), received.begin() + static_cast<long>(std::min(howFar->bytes, received.size())), '\n');
    EXPECT_EQ(howFar->records, static_cast<std::size_t>(lineEnds)) << sender.errors();
  }

  static TempDir* directory_;
  static std::string program_;
  static std::string* records_;
};

TempDir* StopAtRandom::directory_ = nullptr;
std::string StopAtRandom::program_;
std::string* StopAtRandom::records_ = nullptr;

TEST_P(StopAtRandom, EndsAtOnceByTheSignalAndCountsOnlyWhatArrived) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    StopOnce(signal, random);
  }
}

TEST_P(StopAtRandom, SigquitToo) {
  std::mt19937 random(std::random_device{}());
  StopOnce(SIGQUIT, random);
}

const StopCase kStopCases[] = {
    {"NoFlowNoDelay", {}},
    {"NoFlowCharDelay", {"--char-delay", "1"}},
    {"NoFlowLineDelay", {"--line-delay", "20"}},
    {"XonXoffNoDelay", {"--flow", "xonxoff"}},
    {"XonXoffCharDelay", {"--flow", "xonxoff", "--char-delay", "1"}},
    {"XonXoffLineDelay", {"--flow", "xonxoff", "--line-delay", "20"}},
    {"RtsCtsNoDelay", {"--flow", "rtscts"}},
    {"RtsCtsCharDelay", {"--flow", "rtscts", "--char-delay", "1"}},
    {"RtsCtsLineDelay", {"--flow", "rtscts", "--line-delay", "20"}},
};
INSTANTIATE_TEST_SUITE_P(Settings, StopAtRandom, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StopSignals, OneIgnoredAtTheStartStaysIgnored) {
  TempDir dir;
  WriteFile(dir / "p.kvb", testing::ProgramOfLines(20));
  SimulatedTarget line;
  ProcessOptions options;
  options.ignoredSignals = {SIGHUP};
  options.environment = {{"TAMSO_LOCK_DIR", dir.path().string()}};
  SendChild sender(SendArguments(line, {"--line-delay", "10", dir / "p.kvb"}), options);
  while (line.arrivals().empty() && !sender.Ended()) line.Receive(10ms);
  sender.Signal(SIGHUP);
  testing::ServeUntilEnd(line, sender);
  EXPECT_TRUE(sender.ExitedWith(0)) << sender.errors();
  EXPECT_EQ(line.Received(), Converted(dir / "p.kvb"));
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
    EXPECT_EQ(line.ReceiveUntilQuiet(200ms), 0u);
    EXPECT_TRUE(SameSettings(line.Settings(), line.initialSettings()));
    EXPECT_TRUE(dir.Names().empty());  // the port was not even locked
  }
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
    std::atomic<bool> stop = false;
    std::thread feeder([&] {
      std::string block;
      while (block.size() < (1 << 20)) block += "10 print 1\n";
      while (!stop && ::write(input[1], block.data(), block.size()) > 0) std::this_thread::sleep_for(20ms);
    });
    std::vector<long> samples;
    for (int i = 0; i < 20 && !sender.Ended(); ++i) {
      std::this_thread::sleep_for(100ms);
      samples.push_back(ResidentKiB(sender.pid()));
    }
    EXPECT_FALSE(sender.Ended()) << sender.errors();
    sender.Signal(SIGTERM);
    EXPECT_TRUE(sender.WaitFor(5s));
    stop = true;
    ::close(input[1]);
    feeder.join();
    ASSERT_GE(samples.size(), 10u);
    const auto [least, most] = std::minmax_element(samples.begin() + 3, samples.end());
    EXPECT_LT(*most, kMostKiB);
    EXPECT_LT(*most - *least, kMostGrowthKiB);
    EXPECT_EQ(line.ReceiveUntilQuiet(100ms), 0u);  // the input never ended: nothing was sent
  }
}

}  // namespace
}  // namespace tamso
