// tamso-send's pacing and flow control against a simulated target: the
// delays between bytes and lines, and XON/XOFF.
#include <gtest/gtest.h>

#include <set>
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

// A byte's time is when the target's read returned it: late by the
// pseudo-terminal's hand-over and the target's own wake-up. On an idle
// machine that is some microseconds; with every core busy (the tests run
// beside builds and under the sanitizers) it has reached 30 ms now and then.
// (and once, a whole 100 ms, and runs of late reads for 300 ms). So the
// whole send must take all the delays but this lateness, and a gap
// (measured from a byte the target was waiting for) may fall short of half
// its delay only in a quarter of the target's reads. A sender that leaves
// delays out, cuts them short or takes them in the wrong unit fails both:
// its bytes come in bursts, and the send is short by the delays it left out.
constexpr auto kTargetLateness = 50ms;
constexpr std::size_t kLateReadsInTwenty = 5;

struct DelayCase {
  std::string name;
  int charDelayMs;
  int lineDelayMs;
  std::string program;
};

class Pacing : public ::testing::TestWithParam<DelayCase> {};

// Every gap is at least the delays asked for, even while the target talks
// during them (each line end gets a prompt back, as a monitor gives one).
TEST_P(Pacing, GapsAreAtLeastTheDelays) {
  const DelayCase delays = GetParam();
  SimulatedTarget target;
  TempDir dir;
  const std::string file = dir / "prog.kvb";
  WriteFile(file, delays.program);
  SendProcess sender(SendArguments(target, {"--baud", "9600", "--char-delay",
                                            std::to_string(delays.charDelayMs), "--line-delay",
                                            std::to_string(delays.lineDelayMs), file}));
  const int status = Exchange(target, sender, [&] {
    if (target.arrivals().back().byte == '\n') target.Say("> ");
  });
  EXPECT_TRUE(ExitedWith(status, 0)) << sender.errors();
  ExpectWholeImage(target, Converted(file));

  // Each gap lies in a span from the last byte before it that the target
  // was waiting for; the span holds the delays of its gaps.
  const auto& arrivals = target.arrivals();
  const auto charDelay = std::chrono::milliseconds(delays.charDelayMs);
  const auto lineDelay = std::chrono::milliseconds(delays.lineDelayMs);
  auto delayAfter = [&](std::size_t i) {
    return charDelay + (arrivals[i].byte == '\n' ? lineDelay : 0ms);
  };
  ASSERT_TRUE(!arrivals.empty() && arrivals[0].awaited);
  std::size_t from = 0;
  Clock::duration asked{};
  Clock::duration allAsked{};
  std::vector<std::string> shortSpans;
  std::set<Clock::time_point> reads{arrivals[0].at};
  std::set<Clock::time_point> lateReads;  // that brought a byte too early
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    reads.insert(arrivals[i].at);
    asked += delayAfter(i - 1);
    allAsked += delayAfter(i - 1);
    const auto span = arrivals[i].at - arrivals[from].at;
    if (span < asked / 2) {
      lateReads.insert(arrivals[i].at);
      shortSpans.push_back(
          "bytes " + std::to_string(from) + " to " + std::to_string(i) + ": " +
          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(span).count()) +
          " us for " +
          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(asked).count()) +
          " us of delays");
    }
    if (arrivals[i].awaited) {
      from = i;
      asked = {};
    }
  }
  EXPECT_LE(lateReads.size(), reads.size() * kLateReadsInTwenty / 20)
      << reads.size() << " reads; " << ::testing::PrintToString(shortSpans);
  EXPECT_GE(arrivals.back().at - arrivals.front().at, allAsked - kTargetLateness);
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
    const std::size_t before = line_.arrivals().size();
    const auto said = Clock::now();
    const auto resume = said + pause_;
    for (auto now = said; now < resume; now = Clock::now()) {
      line_.Receive(std::chrono::ceil<std::chrono::milliseconds>(resume - now));
    }
    arrivedWhilePaused_.push_back(line_.arrivals().size() - before);
    const auto secondHalf = said + pause_ / 2;
    arrivedInSecondHalf_.push_back(static_cast<std::size_t>(
        std::count_if(line_.arrivals().begin() + static_cast<std::ptrdiff_t>(before), line_.arrivals().end(),
                      [&](const SimulatedTarget::Arrival& a) { return a.at >= secondHalf; })));
    taken_ = line_.arrivals().size();  // its interpreter has taken the buffer
    line_.Say("\x11");
  }

  // For each pause, the bytes that came while it lasted, and in its second half.
  const std::vector<std::size_t>& arrivedWhilePaused() const { return arrivedWhilePaused_; }
  const std::vector<std::size_t>& arrivedInSecondHalf() const { return arrivedInSecondHalf_; }

 private:
  SimulatedTarget& line_;
  std::size_t bufferBytes_;
  std::chrono::milliseconds pause_;
  std::size_t taken_ = 0;
  std::vector<std::size_t> arrivedWhilePaused_;
  std::vector<std::size_t> arrivedInSecondHalf_;
};

TEST(XonXoff, PausesAtOnceAndLosesNothing) {
  // A large image sent without delays: the target pauses it every 8 KiB.
  TempDir dir;
  WriteFile(dir / "big.kvb", Program(600));
  const std::string image = Converted(dir / "big.kvb");
  SimulatedTarget line;
  XoffTarget target{line, 8192, 300ms};
  SendProcess sender(SendArguments(line, {"--baud", "115200", "--flow", "xonxoff", dir / "big.kvb"}));
  EXPECT_TRUE(ExitedWith(Exchange(line, sender, [&] { target.OnReceived(); }), 0)) << sender.errors();
  ExpectWholeImage(line, image);
  EXPECT_GE(target.arrivedWhilePaused().size(), 5u);
  // Only what the sender wrote before the XOFF reached it may come during a
  // pause: a burst at its start, of some bytes (a thousand on a busy
  // machine, where the XOFF takes milliseconds to reach the sender), and
  // nothing later on, where a sender that went on keeps sending.
  EXPECT_EQ(target.arrivedInSecondHalf(), std::vector<std::size_t>(target.arrivedInSecondHalf().size(), 0))
      << ::testing::PrintToString(target.arrivedWhilePaused());
  for (const std::size_t arrived : target.arrivedWhilePaused()) EXPECT_LE(arrived, 4096u);
}

TEST(XonXoff, NoByteWhilePausedAndTheBarSaysSo) {
  // With a character delay the XOFF finds the sender waiting: not a byte
  // may follow it, but one when the XOFF takes a delay's time to reach the
  // sender on a busy machine, and none in the pause's second half.
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 print \"Hello\"\n");
  SimulatedTarget line;
  XoffTarget target{line, 20, 200ms};
  SendProcess sender(SendArguments(line, {"--flow", "xonxoff", "--char-delay", "30", dir / "prog.kvb"}),
                     "", true);
  EXPECT_TRUE(ExitedWith(Exchange(line, sender, [&] { target.OnReceived(); }), 0)) << sender.errors();
  ExpectWholeImage(line, Converted(dir / "prog.kvb"));
  EXPECT_GE(target.arrivedWhilePaused().size(), 3u);
  for (const std::size_t arrived : target.arrivedWhilePaused()) EXPECT_LE(arrived, 1u);
  EXPECT_EQ(target.arrivedInSecondHalf(), std::vector<std::size_t>(target.arrivedInSecondHalf().size(), 0));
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
