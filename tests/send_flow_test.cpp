// tamso-send's pacing and flow control against a simulated target: the
// delays between bytes and lines, and XON/XOFF.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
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
using testing::ExpectWholeImage;
using testing::kExamples;
using testing::Program;
using testing::SendArguments;
using testing::SendProcess;
using testing::SimulatedTarget;
using testing::TempDir;
using testing::WriteFile;
using Clock = SimulatedTarget::Clock;

// --- pacing ----------------------------------------------------------------

// The sender seen from within: a shim in tamso-send logs each write to the
// port (when it began) and each read from it (when it returned). A gap or a
// pause can only grow on a loaded machine, so each is checked against its
// lower bound alone.
struct PortTraffic {
  char kind;  // 'w' written, 'r' read
  std::chrono::nanoseconds at;
  std::string bytes;
};

std::vector<PortTraffic> ReadTraffic(const std::string& log) {
  std::vector<PortTraffic> traffic;
  std::istringstream lines(testing::ReadFile(log));
  char kind = 0;
  long long at = 0;
  std::string hex;
  while (lines >> kind >> at >> hex) {
    PortTraffic entry{kind, std::chrono::nanoseconds(at), {}};
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      entry.bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    traffic.push_back(std::move(entry));
  }
  return traffic;
}

std::vector<PortTraffic> Writes(const std::vector<PortTraffic>& traffic) {
  std::vector<PortTraffic> writes;
  std::copy_if(traffic.begin(), traffic.end(), std::back_inserter(writes),
               [](const PortTraffic& entry) { return entry.kind == 'w'; });
  return writes;
}

// tamso-send with the traffic-logging shim preloaded.
std::vector<std::string> Logged(const std::string& log, std::vector<std::string> args) {
  std::vector<std::string> command{"env"};
  for (const auto& [name, value] : testing::PreloadEnvironment(LINE_SHIM)) command.push_back(name + "=" + value);
  command.push_back("TAMSO_LINE_SHIM_TRAFFIC=" + log);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

struct DelayCase {
  std::string name;
  int charDelayMs;
  int lineDelayMs;
  std::string program;
};

class Pacing : public ::testing::TestWithParam<DelayCase> {};

// Every gap is at least the delays asked for, even while the target talks
// during them (each line end gets a prompt back, as a monitor gives one),
// and no write holds two bytes that a delay should part.
TEST_P(Pacing, GapsAreAtLeastTheDelays) {
  const DelayCase delays = GetParam();
  SimulatedTarget target;
  TempDir dir;
  const std::string file = dir / "prog.kvb";
  WriteFile(file, delays.program);
  SendProcess sender(Logged(dir / "traffic", SendArguments(target, {"--baud", "9600", "--char-delay",
                                                                   std::to_string(delays.charDelayMs),
                                                                   "--line-delay",
                                                                   std::to_string(delays.lineDelayMs), file})));
  const int status = Exchange(target, sender, [&] {
    if (target.arrivals().back().byte == '\n') target.Say("> ");
  });
  EXPECT_TRUE(ExitedWith(status, 0)) << sender.errors();
  ExpectWholeImage(target, Converted(file));

  const auto writes = Writes(ReadTraffic(dir / "traffic"));
  std::string written;
  for (const auto& write : writes) written += write.bytes;
  EXPECT_EQ(written, target.Received());
  const auto charDelay = std::chrono::milliseconds(delays.charDelayMs);
  const auto lineDelay = std::chrono::milliseconds(delays.lineDelayMs);
  auto delayAfter = [&](char byte) { return charDelay + (byte == '\n' ? lineDelay : 0ms); };
  std::vector<std::string> faults;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const std::string& bytes = writes[i].bytes;
    for (std::size_t b = 0; b + 1 < bytes.size(); ++b) {
      if (delayAfter(bytes[b]) > 0ms) faults.push_back("write " + std::to_string(i) + " holds bytes a delay parts");
    }
    if (i + 1 < writes.size() && !bytes.empty()) {
      const auto gap = writes[i + 1].at - writes[i].at;
      if (gap < delayAfter(bytes.back())) {
        faults.push_back("writes " + std::to_string(i) + " and " + std::to_string(i + 1) + ": " +
                         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(gap).count()) +
                         " us apart");
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << writes.size() << " writes; " << ::testing::PrintToString(faults);
}

INSTANTIATE_TEST_SUITE_P(Delays, Pacing,
                         ::testing::Values(DelayCase{"SlowBoard", 10, 100, "10 print \"Hello, world\"\n20 goto 10\n"},
                                           DelayCase{"LineDelayOnly", 0, 100, Program(8)},
                                           DelayCase{"CharDelayOnly", 30, 0, "10 end\n"}),
                         [](const auto& info) { return info.param.name; });

// --- XON/XOFF --------------------------------------------------------------

// A target with a small buffer: when it holds `bufferBytes`, it says XOFF,
// takes what is still on its way for `pause`, then says XON.
class XoffTarget {
 public:
  XoffTarget(SimulatedTarget& line, std::size_t bufferBytes, std::chrono::milliseconds pause)
      : line_(line), bufferBytes_(bufferBytes), pause_(pause) {}

  void OnReceived() {
    if (line_.arrivals().size() - taken_ < bufferBytes_) return;
    line_.Say("\x13");
    const auto resume = Clock::now() + pause_;
    for (auto now = Clock::now(); now < resume; now = Clock::now()) {
      line_.Receive(std::chrono::ceil<std::chrono::milliseconds>(resume - now));
    }
    ++pauses_;
    taken_ = line_.arrivals().size();  // its interpreter has taken the buffer
    line_.Say("\x11");
  }

  int pauses() const { return pauses_; }

 private:
  SimulatedTarget& line_;
  std::size_t bufferBytes_;
  std::chrono::milliseconds pause_;
  std::size_t taken_ = 0;
  int pauses_ = 0;
};

// What the sender did while paused: each write it began after it had read
// an XOFF and before it read the XON. The XOFFs it read are counted.
struct PauseRecord {
  int xoffsRead = 0;
  std::vector<std::string> writesWhilePaused;
};

PauseRecord WhilePaused(const std::vector<PortTraffic>& traffic) {
  PauseRecord record;
  bool paused = false;
  for (std::size_t i = 0; i < traffic.size(); ++i) {
    if (traffic[i].kind == 'w' && paused) {
      record.writesWhilePaused.push_back("write " + std::to_string(i) + " of " +
                                         std::to_string(traffic[i].bytes.size()) + " bytes");
    }
    if (traffic[i].kind != 'r') continue;
    for (const char byte : traffic[i].bytes) {
      if (byte == '\x13') ++record.xoffsRead;
      if (byte == '\x13' || byte == '\x11') paused = byte == '\x13';
    }
  }
  return record;
}

TEST(XonXoff, PausesAtOnceAndLosesNothing) {
  // A large image sent without delays: the target pauses it every 8 KiB.
  // Once the sender has read an XOFF it begins no write until the XON.
  TempDir dir;
  WriteFile(dir / "big.kvb", Program(600));
  const std::string image = Converted(dir / "big.kvb");
  SimulatedTarget line;
  XoffTarget target{line, 8192, 300ms};
  SendProcess sender(Logged(dir / "traffic", SendArguments(line, {"--baud", "115200", "--flow", "xonxoff",
                                                                   dir / "big.kvb"})));
  EXPECT_TRUE(ExitedWith(Exchange(line, sender, [&] { target.OnReceived(); }), 0)) << sender.errors();
  ExpectWholeImage(line, image);
  EXPECT_GE(target.pauses(), 5);
  const PauseRecord record = WhilePaused(ReadTraffic(dir / "traffic"));
  // The last XOFF may come after the sender has gone.
  EXPECT_GE(record.xoffsRead, target.pauses() - 1);
  EXPECT_LE(record.xoffsRead, target.pauses());
  EXPECT_TRUE(record.writesWhilePaused.empty()) << ::testing::PrintToString(record.writesWhilePaused);
}

TEST(XonXoff, NoByteWhilePausedAndTheBarSaysSo) {
  // With a character delay the XOFF finds the sender waiting: once it has
  // read it, not a byte until the XON.
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 print \"Hello\"\n");
  SimulatedTarget line;
  XoffTarget target{line, 20, 200ms};
  SendProcess sender(Logged(dir / "traffic", SendArguments(line, {"--flow", "xonxoff", "--char-delay", "30",
                                                                   dir / "prog.kvb"})),
                     "", true);
  EXPECT_TRUE(ExitedWith(Exchange(line, sender, [&] { target.OnReceived(); }), 0)) << sender.errors();
  ExpectWholeImage(line, Converted(dir / "prog.kvb"));
  EXPECT_GE(target.pauses(), 3);
  const PauseRecord record = WhilePaused(ReadTraffic(dir / "traffic"));
  // The last XOFF may come after the sender has gone.
  EXPECT_GE(record.xoffsRead, target.pauses() - 1);
  EXPECT_LE(record.xoffsRead, target.pauses());
  EXPECT_TRUE(record.writesWhilePaused.empty()) << ::testing::PrintToString(record.writesWhilePaused);
  EXPECT_NE(sender.errors().find("paused by the target (XOFF)"), std::string::npos) << sender.errors();
}

TEST(XonXoff, WithoutItTheTargetsBytesAreOnlyRead) {
  // Under --flow none an XOFF from the target is just a byte: the send goes on.
  SimulatedTarget line;
  const std::string file = kExamples + "/hello.kvb";
  SendProcess sender(SendArguments(line, {"--char-delay", "1", file}));
  bool said = false;
  const int status = Exchange(line, sender, [&] {
    if (!said) line.Say("\x13");
    said = true;
  });
  EXPECT_TRUE(ExitedWith(status, 0)) << sender.errors();
  ExpectWholeImage(line, Converted(file));
}

}  // namespace
}  // namespace tamso
