// tamso-send stopped and refused: signals, a vanished device, ports that
// cannot be used, bad options.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "send_child.h"
#include "send_session.h"
#include "serial_target.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using testing::Converted;
using testing::Exchange;
using testing::ExitedWith;
using testing::kExamples;
using testing::kSend;
using testing::KilledBy;
using testing::ProcessOptions;
using testing::Program;
using testing::SendChild;
using Clock = SendChild::Clock;
using testing::RunProcess;
using testing::SameSettings;
using testing::SendArguments;
using testing::SendProcess;
using testing::SimulatedTarget;
using testing::TempDir;
using testing::WriteFile;

// --- stops, and the bad cases ----------------------------------------------

// Where a stop comes: at a byte drawn at random, or in a wait that only the
// stop can end (an hour's delay, a pause that no XON ends).
enum class StopMoment { kRandomByte, kInTheFirstLineDelay, kHeldByXoff };

struct StopCase {
  const char* name;
  std::vector<std::string> options;
  StopMoment moment;
  std::size_t lastByte;  // the random byte is drawn up to here
};

// A pseudo-terminal ignores CRTSCTS, so RTS/CTS flow adds no case here.
const StopCase kStopCases[] = {
    {"no flow, no delay", {}, StopMoment::kRandomByte, 500000},
    {"no flow, a char delay", {"--char-delay", "1"}, StopMoment::kRandomByte, 300},
    {"no flow, a line delay", {"--line-delay", "20"}, StopMoment::kRandomByte, 600},
    {"fast, between records", {"--baud", "4000000", "--line-delay", "20"}, StopMoment::kRandomByte, 600},
    {"XON/XOFF, no delay", {"--flow", "xonxoff"}, StopMoment::kRandomByte, 50000},
    {"XON/XOFF, a char delay", {"--flow", "xonxoff", "--char-delay", "1"}, StopMoment::kRandomByte, 300},
    {"XON/XOFF, a line delay", {"--flow", "xonxoff", "--line-delay", "20"}, StopMoment::kRandomByte, 600},
    {"in an hour's line delay", {"--line-delay", "3600000"}, StopMoment::kInTheFirstLineDelay, 0},
    {"held by XOFF", {"--flow", "xonxoff", "--char-delay", "1"}, StopMoment::kHeldByXoff, 300},
};

class SignalStop : public ::testing::Test {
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

  // Sends, stops it by `signal` at the case's moment, and checks how it
  // ended: by the signal, with the port as it was and a count that is
  // exactly what arrived (a resume starts from it).
  void StopOnce(const StopCase& c, int signal, std::mt19937& random) {
    SimulatedTarget line;
    std::vector<std::string> args = c.options;
    args.push_back(program_);
    ProcessOptions options;
    options.environment = {{"TAMSO_LOCK_DIR", directory_->path().string()}};
    SendChild sender(testing::SendArguments(kSend, line, args), options);
    const std::size_t at = c.moment == StopMoment::kInTheFirstLineDelay
                               ? 0
                               : std::uniform_int_distribution<std::size_t>(1, c.lastByte)(random);
    SCOPED_TRACE(std::string(c.name) + ", " + sigabbrev_np(signal) + ", at byte " + std::to_string(at));
    auto reached = [&] {
      return c.moment == StopMoment::kInTheFirstLineDelay ? line.Received().find('\n') != std::string::npos
                                                          : line.arrivals().size() >= at;
    };
    const auto giveUp = Clock::now() + testing::kHangGuard;
    while (!reached() && !sender.Ended() && Clock::now() < giveUp) line.Receive(10ms);
    ASSERT_FALSE(sender.Ended()) << "finished before the stop: " << sender.errors();
    ASSERT_TRUE(reached()) << "the sending never got that far";
    if (c.moment == StopMoment::kHeldByXoff) {
      line.Say("\x13");
      // The pause has begun, or is about to: either way only the signal ends it.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 30)(random)));
    }
    sender.Signal(signal);
    // The waits in the cases last an hour or for ever: ending within the hang
    // guard shows that the stop ended them.
    while (!sender.Ended() && Clock::now() < giveUp) line.Receive(10ms);
    ASSERT_TRUE(sender.Ended()) << "a stop signal did not end the sending";
    EXPECT_TRUE(sender.KilledBy(signal)) << sender.errors();
    line.ReceiveAllWritten();

    EXPECT_TRUE(SameSettings(line.Settings(), line.initialSettings()));
    EXPECT_FALSE(line.Exclusive());
    const std::string received = line.Received();
    EXPECT_LT(received.size(), records_->size());
    EXPECT_EQ(received, records_->substr(0, received.size()));
    const std::string message = sender.errors();
    EXPECT_EQ(message.rfind(line.device() + ": error: stopped by SIG" + sigabbrev_np(signal) + "; ", 0), 0u)
        << message;
    EXPECT_NE(message.find("; the port's settings are restored\n"), std::string::npos) << message;
    EXPECT_NE(message.find(" of " + std::to_string(records_->size()) + " bytes) sent"), std::string::npos)
        << message;
    const auto howFar = testing::ParseHowFar(message);
    ASSERT_TRUE(howFar) << message;
    // A pseudo-terminal holds no queue of its own: the count is exact, and
    // so neither above what arrived (a resume would skip records) nor below.
    EXPECT_EQ(howFar->bytes, received.size()) << message;
    EXPECT_EQ(howFar->records, static_cast<std::size_t>(std::count(received.begin(), received.end(), '\n')))
        << message;
  }

  static TempDir* directory_;
  static std::string program_;
  static std::string* records_;
};

TempDir* SignalStop::directory_ = nullptr;
std::string SignalStop::program_;
std::string* SignalStop::records_ = nullptr;

TEST_F(SignalStop, AnyExitSignalInAnyWaitEndsByItSaysExactlyHowFarAndRestoresThePort) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (const auto& c : kStopCases) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) StopOnce(c, signal, random);
  }
}

TEST(Stop, AVanishedDeviceIsAnError) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", Program(20));
  for (const std::string delay : {"1", "0"}) {
    SCOPED_TRACE("--char-delay " + delay);
    SimulatedTarget line;
    SendProcess sender(SendArguments(line, {"--char-delay", delay, "--line-delay", "20", dir / "prog.kvb"}));
    bool gone = false;
    const int status = Exchange(line, sender, [&] {
      if (gone || line.arrivals().size() < 100) return;
      line.HangUp();
      gone = true;
    });
    ASSERT_TRUE(gone);
    EXPECT_TRUE(ExitedWith(status, 1));
    const std::string& message = sender.errors();
    EXPECT_EQ(message.rfind(line.device() + ": error: the device is gone (", 0), 0u) << message;
    EXPECT_NE(message.find(" bytes) sent\n"), std::string::npos) << message;
  }
}

TEST(BadPort, EachIsAClearErrorAndNothingIsSent) {
  TempDir dir;
  WriteFile(dir / "plain", "");
  struct Case {
    std::string device;
    std::vector<std::string> options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir / "no-such-device", {}, ": error: cannot open: No such file or directory\n"},
      {dir / "plain", {}, ": error: not a terminal: Inappropriate ioctl for device\n"},
      {"/dev/null", {}, ": error: not a terminal: Inappropriate ioctl for device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    std::vector<std::string> args{kSend, "--port", c.device, kExamples + "/hello.kvb"};
    const auto run = RunProcess(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, c.device + c.message);
  }
  // A rate the port cannot be set to: refused before a byte goes out, and
  // the port as it was.
  SimulatedTarget line;
  SendProcess sender(SendArguments(line, {"--baud", "12345", kExamples + "/hello.kvb"}));
  EXPECT_TRUE(ExitedWith(Exchange(line, sender), 1));
  EXPECT_EQ(sender.errors().rfind(line.device() + ": error: cannot be set to 12345 baud (the rates are 50, 75,", 0), 0u)
      << sender.errors();
  EXPECT_EQ(line.Received(), "");
  EXPECT_TRUE(SameSettings(line.Settings(), line.initialSettings()));
  EXPECT_FALSE(line.Exclusive());
}

TEST(BadPort, APortInUseIsRefused) {
  const std::string file = kExamples + "/hello.kvb";
  const std::string inUse = ": error: in use by another program";
  {
    SCOPED_TRACE("another tamso-send");
    SimulatedTarget line;
    SendProcess first(SendArguments(line, {"--line-delay", "3600000", file}));
    while (line.Received().find('\n') == std::string::npos && !first.Exited()) line.Receive(20ms);
    const auto second = RunProcess(SendArguments(line, {file}));
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err.rfind(line.device() + inUse, 0), 0u) << second.err;
    first.Signal(SIGINT);
    EXPECT_TRUE(KilledBy(Exchange(line, first), SIGINT));
    EXPECT_EQ(line.Received(), Converted(file).substr(0, line.Received().size()));
    EXPECT_LT(line.Received().size(), Converted(file).size());
  }
  {
    SCOPED_TRACE("a lock on the device");
    SimulatedTarget line;
    ASSERT_EQ(::flock(line.slave(), LOCK_EX | LOCK_NB), 0);
    const auto run = RunProcess(SendArguments(line, {file}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, line.device() + inUse + " (locked)\n");
    EXPECT_TRUE(SameSettings(line.Settings(), line.initialSettings()));
  }
  {
    SCOPED_TRACE("exclusive mode set by another program");
    SimulatedTarget line;
    ASSERT_EQ(::ioctl(line.slave(), TIOCEXCL), 0);
    const auto run = RunProcess(SendArguments(line, {file}));
    EXPECT_EQ(run.exitCode, 1);
    // Root may open it all the same, and is told; others are refused the open.
    EXPECT_EQ(run.err, line.device() + inUse +
                           (::geteuid() == 0 ? " (opened exclusively)\n" : ": Device or resource busy\n"));
    EXPECT_TRUE(SameSettings(line.Settings(), line.initialSettings()));
    EXPECT_TRUE(line.Exclusive());  // the other program's mode stays
  }
}

TEST(BadPort, AnUnprivilegedUserMeetsExclusiveMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  SimulatedTarget line;
  ASSERT_EQ(::chmod(line.device().c_str(), 0666), 0);
  ASSERT_EQ(::ioctl(line.slave(), TIOCEXCL), 0);
  testing::ProcessOptions input;
  input.input = "10 print 1\n";
  const auto run = RunProcess({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kSend,
                               "--port", line.device(), "-"},
                              input);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, line.device() + ": error: in use by another program: Device or resource busy\n");
  // Without exclusive mode the same user sends.
  ASSERT_EQ(::ioctl(line.slave(), TIOCNXCL), 0);
  const auto sent = RunProcess({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kSend,
                                "--port", line.device(), "-"},
                               input);
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  line.ReceiveAllWritten();
  TempDir dir;
  WriteFile(dir / "one.kvb", input.input);
  EXPECT_EQ(line.Received(), Converted(dir / "one.kvb"));
}

TEST(Usage, BadOptionsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {kSend, kExamples + "/hello.kvb"},
      {kSend, "--port", "/dev/null"},
      {kSend, "--port", "/dev/null", "--baud", "fast", "x"},
      {kSend, "--port", "/dev/null", "--baud", "0", "x"},
      {kSend, "--port", "/dev/null", "--flow", "dtrdsr", "x"},
      {kSend, "--port", "/dev/null", "--char-delay", "-1", "x"},
      {kSend, "--port", "/dev/null", "--line-delay", "1.5", "x"},
      {kSend, "--port", "/dev/null", "--line-delay", "3600001", "x"},
      {kSend, "--port", "/dev/null", "x", "y"},
      {kSend, "--port", "/dev/null", "--bogus", "x"},
      {kSend, "--port"},
      {kSend, "--port", "/dev/null", "-a", "nowhere", "x"},
      {kSend, "--port", "/dev/null", "-a", "$10000 ", "x"},
      {kSend, "--port", "/dev/null", "-a", "", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    const auto run = RunProcess(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err.rfind("tamso-send: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Try 'tamso-send --help'"), std::string::npos);
  }
  const auto help = RunProcess({kSend, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: tamso-send --port DEVICE", 0), 0u);
  // An answer that cannot be written is a failure, with the reason.
  testing::ProcessOptions full;
  full.outputFile = "/dev/full";
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    const auto unwritten = RunProcess({kSend, option}, full);
    EXPECT_EQ(unwritten.exitCode, 1);
    EXPECT_EQ(unwritten.err, "standard output: error: cannot write: No space left on device\n");
  }
}

// The address rule is tamso-convert's: a value past the range is refused as
// such, with the range, before the port is touched.
TEST(Usage, AnAddressOutOfRangeSaysSoWithTheRange) {
  for (const char* address : {"4294967296", "2147483648", "-2147483648", "0x100000000"}) {
    SCOPED_TRACE(address);
    const auto run = RunProcess({kSend, "--port", "/dev/null", "-a", address, kExamples + "/hello.kvb"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("tamso-send: address out of range: ") + address +
                           " (0x0 to 0xFFFFFFFF, or -2147483647 to 2147483647)\n"
                           "Try 'tamso-send --help' for more information.\n");
  }
}

}  // namespace
}  // namespace tamso
