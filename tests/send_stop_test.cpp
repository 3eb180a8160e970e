// tamso-send stopped and refused: signals, a vanished device, ports that
// cannot be used, bad options.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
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
using testing::Program;
using testing::RunProcess;
using testing::SameSettings;
using testing::SendArguments;
using testing::SendProcess;
using testing::SimulatedTarget;
using testing::TempDir;
using testing::WriteFile;

// --- stops, and the bad cases ----------------------------------------------

// "stopped by SIGINT; 2 of 5 records (96 of 186 bytes) sent; ..."
std::size_t BytesSaidSent(const std::string& message) {
  const auto open = message.find(" records (");
  if (open == std::string::npos) return std::string::npos;
  return std::stoul(message.substr(open + 10));
}

TEST(Stop, ASignalStopsAtOnceSaysHowFarAndRestoresThePort) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", Program(20));
  const std::string image = Converted(dir / "prog.kvb");
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> moment(1, image.size() / 2);

  struct Case {
    std::string name;
    std::vector<std::string> options;
    int signal;
    bool duringAPause;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C in an hour's line delay", {"--line-delay", "3600000"}, SIGINT, false},
      {"Ctrl-C between paced bytes", {"--char-delay", "1"}, SIGINT, false},
      {"Ctrl-C while the target holds the sender with XOFF", {"--flow", "xonxoff", "--char-delay", "1"}, SIGINT, true},
      {"SIGTERM between records", {"--baud", "4000000", "--line-delay", "20"}, SIGTERM, false},
      {"SIGHUP between paced bytes", {"--char-delay", "1", "--flow", "xonxoff"}, SIGHUP, false},
  };
  for (const auto& c : cases) {
    const std::size_t at = c.options[0] == "--line-delay" ? 1 : moment(random);
    SCOPED_TRACE(c.name + ", after " + std::to_string(at) + " bytes");
    SimulatedTarget line;
    std::vector<std::string> options = c.options;
    options.push_back(dir / "prog.kvb");
    SendProcess sender(SendArguments(line, options));
    bool signalled = false;
    const int status = Exchange(line, sender, [&] {
      if (signalled || line.arrivals().size() < at) return;
      if (c.duringAPause) {
        line.Say("\x13");
        line.ReceiveUntilQuiet(50ms);
      }
      sender.Signal(c.signal);
      signalled = true;
    });
    ASSERT_TRUE(signalled);
    EXPECT_TRUE(KilledBy(status, c.signal)) << sender.errors();
    const std::string received = line.Received();
    EXPECT_LT(received.size(), image.size());
    EXPECT_EQ(received, image.substr(0, received.size()));
    const std::string& message = sender.errors();
    EXPECT_EQ(message.rfind(line.device() + ": error: stopped by SIG", 0), 0u) << message;
    EXPECT_NE(message.find("; the port's settings are restored\n"), std::string::npos) << message;
    EXPECT_EQ(BytesSaidSent(message), received.size()) << message;
    EXPECT_NE(message.find(" of " + std::to_string(image.size()) + " bytes) sent"), std::string::npos);
    EXPECT_TRUE(SameSettings(line.Settings(), line.initialSettings()));
    EXPECT_FALSE(line.Exclusive());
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
  line.ReceiveUntilQuiet(300ms);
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
